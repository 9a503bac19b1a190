/*
 * Starts a program in private surroundings and keeps what a test needs to reach it. Both start and
 * run_to_exit go through launch, which fills in the folders, picks a closed port, builds the
 * environment changes and spawns the child. The data folder, runtime folder and socket path are
 * worked out from that same list of changes, so they must be derived from exactly what spawn
 * receives. connect then polls the socket path while it watches the child's exit status. The
 * folders are held by shared pointers and have to outlive the child that writes to them.
 */
#include "support/daemon_process.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "orb/proto/paths.h"
#include "support/loopback_port.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace orb::test {
namespace {

// "/" plus the longest socket name ("orb-daemon-xxxxxxxx"), and the most a
// sockaddr_un path holds. A longer runtime folder would make the daemon fall
// back to the shared /tmp/veltrino-<uid>.
constexpr std::size_t kSocketNameRoom = 1 + 10 + 1 + 8;
// On Linux sun_path has 108 bytes, one of them for the ending zero. With 20 bytes of room for the
// name, a runtime folder of 87 bytes just fits and one of 88 is refused by launch.
constexpr std::size_t kMaxSocketPathBytes = 107;

// Variables of the test's own environment that never reach the child.
bool withheld(std::string_view entry) {
  return entry.starts_with("VELTRINO_") || entry.starts_with("ORBAPPS_");
}

// The list is ordered: removals first, then the values set here, then `extra`. The order counts
// because a name can occur more than once: a VELTRINO_SERVER_URL in the test's own environment is
// first removed and then set to `server_url`, and an entry in `extra` comes after both.
EnvChanges daemon_env_changes(const DaemonFolders& folders, const std::string& server_url,
                              const EnvChanges& extra) {
  EnvChanges changes;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!withheld(text)) continue;
    // The name ends at the first equals sign, so VELTRINO_X=a=b gives VELTRINO_X. An entry without
    // one is taken whole.
    changes.emplace_back(std::string(text.substr(0, text.find('='))), std::nullopt);
  }
  changes.emplace_back(std::string(orb::proto::kDataDirEnv), folders.data->path().native());
  changes.emplace_back(std::string(kRuntimeDirEnv), folders.runtime->path().native());
  changes.emplace_back("HOME", folders.home->path().native());
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    changes.emplace_back(name, std::nullopt);
  }
  changes.emplace_back(std::string(kServerUrlEnv), server_url);
  changes.emplace_back(std::string(kCrashDsnEnv), std::nullopt);
  changes.emplace_back(std::string(kUpdaterEnv), "off");
  changes.emplace_back("NO_COLOR", "1");
  // No daemon of a test reaches the machine's system bus (its Bluetooth service): a
  // dead socket in its own folder, unless the test gives it a bus of its own in `extra`.
  changes.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folders.runtime->path() / "no-system-bus").native());
  changes.insert(changes.end(), extra.begin(), extra.end());
  return changes;
}

// The user's folders as the child will find them from its environment: the
// lookup orb-proto does, read from the child's variables instead of ours.
orb::proto::KnownFolders folders_seen_by(const std::vector<std::string>& environment) {
  // The lookups capture by value because they are returned inside KnownFolders and may be called
  // after `environment` is gone. An empty or relative value counts as unset.
  auto absolute = [environment](std::string_view name) -> std::optional<fs::path> {
    auto value = environment_value(environment, name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return fs::path(*value);
  };
  auto profile = [absolute]() -> std::optional<fs::path> {
    if (auto home = absolute("HOME")) return home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 and leaves `found` null when the user has no entry, so both are tested.
    // pw_dir points into `buffer`; the path returned below is a copy that outlives it.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return std::nullopt;
    }
    return fs::path(found->pw_dir);
  };
  // With HOME=/tmp/h and no XDG_DATA_HOME this gives /tmp/h/.local/share.
  auto data_home = [absolute, profile]() -> std::optional<fs::path> {
    if (auto data = absolute("XDG_DATA_HOME")) return data;
    if (auto home = profile()) return *home / ".local" / "share";
    return std::nullopt;
  };
  return orb::proto::KnownFolders{data_home, data_home, profile};
}

// What launch hands to its two callers. start moves the members into a DaemonProcess; run_to_exit
// keeps the whole struct until its wait is over, so the folders stay in place while the child
// runs.
struct Launch {
  NetnsChild child;
  DaemonFolders folders;
  fs::path data_dir;
  fs::path runtime_dir;
  fs::path socket_path;
  std::string server_url;
};

// Everything that can be refused without a child is checked before the spawn. On an error the
// local folder pointers are dropped, so a folder created here has no other owner left.
tl::expected<Launch, std::string> launch(DaemonOptions options) {
  DaemonFolders folders = std::move(options.folders);
  if (!folders.data) folders.data = std::make_shared<TempDir>("veltrino-data");
  if (!folders.runtime) folders.runtime = std::make_shared<TempDir>("veltrino-run");
  if (!folders.home) folders.home = std::make_shared<TempDir>("veltrino-home");
  if (folders.runtime->path().native().size() + kSocketNameRoom > kMaxSocketPathBytes) {
    return tl::unexpected(fmt::format("runtime folder {} is too long for a socket path",
                                      folders.runtime->path().native()));
  }

  auto port = closed_loopback_port();
  if (!port) return tl::unexpected("choosing a closed loopback port: " + port.error());
  std::string server_url = fmt::format("http://127.0.0.1:{}", *port);

  const EnvChanges changes = daemon_env_changes(folders, server_url, options.env);
  // The same naming rule the daemon applies, fed with what it will see.
  const std::vector<std::string> environment = environment_with(changes);
  const auto known = folders_seen_by(environment);
  const auto data_value = environment_value(environment, orb::proto::kDataDirEnv);
  // A data folder value is used as it stands; only when the variable is absent does the default
  // root apply, computed from the child's HOME and XDG variables.
  const fs::path data_dir =
      data_value ? fs::path(*data_value) : orb::proto::paths_default_root(known);
  const auto runtime_value = environment_value(environment, kRuntimeDirEnv);
  // Only an absolute runtime value counts. Otherwise the path is the shared folder for the user,
  // for example /tmp/veltrino-1000 for uid 1000. This can happen when the test's own changes
  // remove or replace XDG_RUNTIME_DIR.
  const fs::path runtime_dir =
      runtime_value && !runtime_value->empty() && (*runtime_value)[0] == '/'
          ? fs::path(*runtime_value)
          : fs::path("/tmp") / fmt::format("veltrino-{}", getuid());
  // The name depends on the data folder, so a test that overrides the data folder also changes the
  // socket path.
  fs::path socket_path = runtime_dir / orb::proto::paths_socket_name_for(data_dir, known);

  SpawnOptions spawn;
  spawn.program = std::move(options.program);
  spawn.args = std::move(options.args);
  spawn.env = changes;
  spawn.network_of = options.network_of;
  spawn.network_namespace = std::move(options.network_namespace);
  auto child = NetnsChild::spawn(spawn);
  if (!child) return tl::unexpected(child.error());
  return Launch{std::move(*child), std::move(folders),     data_dir,
                runtime_dir,       std::move(socket_path), std::move(server_url)};
}

}  // namespace

// Replaces all three folder pointers, including any set before. launch then creates no folders of
// its own, but it still picks a port for the new instance, so the two may have different server
// URLs.
DaemonOptions& DaemonOptions::sharing_folders_of(const DaemonProcess& other) {
  folders = other.folders();
  return *this;
}

tl::expected<DaemonProcess, std::string> DaemonProcess::start(DaemonOptions options) {
  auto launched = launch(std::move(options));
  if (!launched) return tl::unexpected(launched.error());
  return DaemonProcess(std::move(launched->child), std::move(launched->folders),
                       std::move(launched->data_dir), std::move(launched->runtime_dir),
                       std::move(launched->socket_path), std::move(launched->server_url));
}

// A defaulted operator would assign in declaration order, folders_ before child_, and could
// release the old folders while the old daemon still runs. The self-assignment test keeps an
// object from killing its own daemon.
DaemonProcess& DaemonProcess::operator=(DaemonProcess&& other) noexcept {
  if (this != &other) {
    // The running daemon goes before the folders it may still write to.
    child_.kill_and_reap();
    folders_ = std::move(other.folders_);
    data_dir_ = std::move(other.data_dir_);
    runtime_dir_ = std::move(other.runtime_dir_);
    socket_path_ = std::move(other.socket_path_);
    server_url_ = std::move(other.server_url_);
    child_ = std::move(other.child_);
  }
  return *this;
}

tl::expected<RunResult, std::string> DaemonProcess::run_to_exit(DaemonOptions options,
                                                                std::chrono::milliseconds timeout) {
  auto launched = launch(std::move(options));
  if (!launched) return tl::unexpected(launched.error());
  // `launched` must stay alive across this wait, since it owns both the child and the folders the
  // child uses.
  return launched->child.wait_for_result(timeout);
}

tl::expected<RunResult, std::string> DaemonProcess::run_to_exit(const fs::path& program,
                                                                std::vector<std::string> args,
                                                                EnvChanges env,
                                                                std::chrono::milliseconds timeout) {
  DaemonOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env = std::move(env);
  return run_to_exit(std::move(options), timeout);
}

// Each round looks at the exit status first, so a daemon that has ended is reported with its
// status and stderr instead of using up the timeout. The deadline is tested only after an attempt,
// so even a zero timeout tries once.
tl::expected<IpcClient, std::string> DaemonProcess::connect(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    if (auto status = child_.exit_status()) {
      return tl::unexpected(fmt::format("ended ({}) before listening on {}\nstderr:\n{}",
                                        status->text(), socket_path_.native(),
                                        child_.stderr_text()));
    }
    // The first connection that succeeds is the one handed back, so the
    // daemon sees exactly the connections the test makes.
    if (auto client = IpcClient::connect(socket_path_, std::chrono::milliseconds(0))) {
      return client;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return tl::unexpected(fmt::format("nothing listened on {} within {} ms\nstderr:\n{}",
                                        socket_path_.native(), timeout.count(),
                                        child_.stderr_text()));
    }
    // The pauses grow as 2, 4, 8, 16, 32 and then 50 ms, so a quick start is noticed soon and a
    // slow one costs few attempts. The last pause is cut to the time left.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

tl::expected<void, std::string> DaemonProcess::wait_for_socket(std::chrono::milliseconds timeout) {
  auto client = connect(timeout);
  if (!client) return tl::unexpected(client.error());
  return {};
}

std::string DaemonProcess::diagnostics() {
  const auto status = child_.exit_status();
  return fmt::format("pid {}, {}\nstderr:\n{}", child_.pid(),
                     status ? "ended with " + status->text() : std::string("running"),
                     child_.stderr_text());
}

std::string DaemonProcess::everything_logged() const {
  std::string all = stdout_text() + stderr_text();
  const auto logs = data_dir_ / "logs";
  std::error_code ignored;
  // A program that never made the folder has no log files; the result is then just its stdout and
  // stderr.
  if (std::filesystem::is_directory(logs, ignored)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs, ignored)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      // Inserting an empty file's buffer sets the stream's fail bit. A new stream for each file
      // keeps that from swallowing the files that follow.
      std::ostringstream text;
      text << file.rdbuf();
      all += text.str();
    }
  }
  return all;
}

}  // namespace orb::test
