/*
 * Finds the orb-daemon program, starts it detached from the caller and waits until its socket
 * takes a connection. cli_ensure_daemon drives the steps: locate_daemon picks the program,
 * spawn_detached starts it, and cli_ipc_pipe_connect serves as the probe. A probe's connection is
 * dropped at once, so a true result means only that a connect succeeded a moment ago, and the
 * caller has to open its own.
 */
#include "orb/client/daemon_autostart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "orb/client/daemon_connection.h"
#include "orb/log/log.h"

extern char** environ;

namespace orb::client {
namespace {

constexpr std::string_view kTarget = "veltrino_cli::daemon";
constexpr std::string_view kDaemonProgram = "orb-daemon";
// 25 probes with a 200 ms sleep before each give the service about 5 seconds, plus whatever the
// connects take.
constexpr int kProbes = 25;
constexpr auto kProbeInterval = std::chrono::milliseconds(200);

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The regular-file test is needed because a folder with search permission passes X_OK as well.
bool executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The link names the running program's real place, whatever name or PATH entry started it. If it
// can't be read, locate_daemon gets nullopt and looks at PATH alone.
std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

// Started in a new session with 0-2 on /dev/null and every other descriptor closed.
tl::expected<pid_t, int> spawn_detached(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // File actions run in the order they were added: 0-2 are replaced first, then everything from 3
  // up is closed, so no socket or pipe of the starter stays open in the service.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own takes the service out of the starter's process group, so a Ctrl+C at that
  // terminal does not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::string path = program.string();
  std::vector<char*> argv;
  // argv points into path and args, which both outlive the call; the casts only meet the C
  // signature.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (result != 0) return tl::unexpected(result);
  return pid;
}

std::optional<std::filesystem::path> locate_daemon(const std::optional<std::filesystem::path>& own,
                                                   std::optional<std::string_view> path_variable) {
  if (own) {
    // A sibling is chosen on existence alone, while an entry of PATH has to be an executable
    // regular file.
    auto sibling = own->parent_path() / kDaemonProgram;
    if (path_exists(sibling)) return sibling;
  }
  if (!path_variable) return std::nullopt;
  std::string_view rest = *path_variable;
  while (true) {
    const auto colon = rest.find(':');
    // Without a further colon, substr takes all that is left. "bin::/a:/b" splits into bin, an
    // empty entry, /a and /b, and only the last two are searched.
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry would mean the working folder: never searched.
    if (!folder.empty() && folder.front() == '/') {
      auto candidate = std::filesystem::path(folder) / kDaemonProgram;
      if (executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool cli_ensure_daemon(const ConnectOptions& options) {
  if (options.no_autospawn) {
    log::debug(kTarget, "VELTRINO_NO_AUTOSPAWN set; skipping daemon auto-start");
    return false;
  }
  auto program = locate_daemon(own_executable(), options.path_variable);
  if (!program) {
    log::warn(kTarget, "orb-daemon binary not found; cannot auto-start daemon");
    return false;
  }
  if (auto spawned = spawn_detached(*program); !spawned) {
    log::error(kTarget, "failed to spawn orb-daemon",
               {{"error", std::strerror(spawned.error())}, {"path", program->string()}});
    return false;
  }
  log::info(kTarget, "spawned orb-daemon", {{"path", program->string()}});
  for (int probe = 0; probe < kProbes; ++probe) {
    std::this_thread::sleep_for(kProbeInterval);
    if (cli_ipc_pipe_connect(options.paths)) {
      log::info(kTarget, "orb-daemon ready");
      return true;
    }
  }
  log::warn(kTarget, "orb-daemon did not answer after auto-start");
  // The started service is not stopped here: it may still come up and serve a later command.
  return false;
}

}  // namespace orb::client
