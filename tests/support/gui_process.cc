/*
 * Starts a GUI program on a test desktop and drives it over a Unix socket, one JSON object per
 * line in each direction. start() hands the program a socket path through its environment and
 * retries connect() until it succeeds; request() then sends a line and blocks for the answer, and
 * eval, open and snapshot are built on it. Bytes read past one answer stay in buffered_ for the
 * next request. The free functions at the end work without the socket: they find the processes
 * tied to a data folder through /proc and the lock file, and kill them.
 */
#include "support/gui_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "orb/proto/lock_file.h"

namespace orb::test {

// A hard link cannot cross file systems, so a failed link falls back to a copy. The copy throws if
// the target already exists, so a program can be placed only once in a given folder.
std::filesystem::path place_program(const std::filesystem::path& program, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto placed = folder / program.filename();
  std::error_code error;
  std::filesystem::create_hard_link(program, placed, error);
  if (error) std::filesystem::copy_file(program, placed);
  return placed;
}

tl::expected<GuiProcess, std::string> GuiProcess::start(const TestDesktop& desktop,
                                                        const std::filesystem::path& program,
                                                        std::vector<std::string> args,
                                                        const EnvChanges& extra,
                                                        std::optional<std::filesystem::path> cwd) {
  static int counter = 0;
  // The counter gives each start its own path, control-1.sock, then control-2.sock, so programs
  // sharing a desktop folder do not meet on one socket.
  const std::filesystem::path socket =
      desktop.folder() / ("control-" + std::to_string(++counter) + ".sock");
  EnvChanges env = extra;
  env.push_back({"VELTRINO_TEST_CONTROL_SOCKET", socket.string()});
  auto child = desktop.spawn(program, std::move(args), env, std::move(cwd));
  if (!child) return tl::unexpected(child.error());
  GuiProcess process(std::move(*child), socket);
  const bool up = TestDesktop::wait_until([&] {
    // A program that has already exited ends the wait at once instead of using up the timeout. fd_
    // is then still -1, which is how the check below tells this case from a successful connection.
    if (!process.child_.running()) return true;
    return process.connect().has_value();
  });
  if (!up || process.fd_ < 0) {
    return tl::unexpected("the program did not come up: " + process.child_.stderr_text());
  }
  return process;
}

// The source is left with fd_ at -1, so its destructor does not close the descriptor that now
// belongs to this object.
GuiProcess::GuiProcess(GuiProcess&& other) noexcept
    : child_(std::move(other.child_)), socket_(std::move(other.socket_)),
      fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}

GuiProcess& GuiProcess::operator=(GuiProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    child_ = std::move(other.child_);
    socket_ = std::move(other.socket_);
    fd_ = std::exchange(other.fd_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

GuiProcess::~GuiProcess() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, std::string> GuiProcess::connect() {
  if (!std::filesystem::exists(socket_)) return tl::unexpected(std::string("no socket yet"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return tl::unexpected(std::string(std::strerror(errno)));
  }
  fd_ = fd;
  return {};
}

tl::expected<void, std::string> GuiProcess::reconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A partial answer from the old connection would otherwise be glued to the front of the first
  // answer on the new one.
  buffered_.clear();
  return connect();
}

tl::expected<nlohmann::json, std::string> GuiProcess::request(const nlohmann::json& request) {
  if (fd_ < 0) return tl::unexpected(std::string("not connected"));
  // dump() without an indent escapes line breaks inside strings, so the newline added here is the
  // only one and marks the end of the request.
  const std::string line = request.dump() + "\n";
  // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE would
  // end the test process.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return tl::unexpected(std::string("control socket closed"));
  }
  // The deadline is fixed once for the whole answer, so a program that trickles bytes without a
  // newline cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + kProgramExitTimeout;
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(std::string("no answer from the program"));
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check at the top decides
    // whether to give up.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(fd_, chunk, sizeof(chunk));
    if (got <= 0) return tl::unexpected("control socket closed: " + child_.stderr_text());
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  const std::size_t end = buffered_.find('\n');
  const std::string answer = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return tl::unexpected("malformed answer: " + answer);
  return parsed;
}

tl::expected<nlohmann::json, std::string> GuiProcess::eval(const std::string& label, const std::string& body) {
  auto answer = request({{"op", "eval"}, {"label", label}, {"body", body}});
  if (!answer) return tl::unexpected(answer.error());
  if (answer->contains("err")) return tl::unexpected((*answer)["err"].dump());
  return (*answer)["ok"];
}

tl::expected<void, std::string> GuiProcess::open(const std::string& label, const std::string& url) {
  auto answer = request({{"op", "open"}, {"label", label}, {"url", url}});
  if (!answer) return tl::unexpected(answer.error());
  if (answer->contains("err")) return tl::unexpected((*answer)["err"].dump());
  return {};
}

tl::expected<nlohmann::json, std::string> GuiProcess::snapshot() {
  auto answer = request({{"op", "snapshot"}});
  if (!answer) return tl::unexpected(answer.error());
  return (*answer)["ok"];
}

// Gives JSON null both when the snapshot fails and when no window has the label.
nlohmann::json GuiProcess::window(const std::string& label) {
  auto windows = snapshot();
  if (!windows) return nullptr;
  for (const auto& entry : *windows) {
    if (entry["label"] == label) return entry;
  }
  return nullptr;
}

bool GuiProcess::wait_for(const std::string& label, const std::string& body,
                          std::chrono::milliseconds timeout) {
  return TestDesktop::wait_until(
      [&] {
        auto value = eval(label, body);
        // Only the JSON boolean true counts: 1 or "true" keeps the wait going, and so does a
        // failed eval, for instance while the page is not ready.
        return value && *value == true;
      },
      timeout);
}

// end_service() looks for this exact VELTRINO_DATA_DIR text, so both must be given the same
// spelling of the path.
EnvChanges gui_service_env(const std::filesystem::path& data) {
  return {
      {"VELTRINO_DATA_DIR", data.string()},
      // Nothing listens in the desktop's namespace: the account server is unreachable.
      {"VELTRINO_SERVER_URL", "http://127.0.0.1:9"},
      {"VELTRINO_CRASH_DSN", std::nullopt},
      {"ORBAPPS_UPDATER", "off"},
      {"NO_COLOR", "1"},
      {"LANG", std::nullopt},
      {"LC_ALL", std::nullopt},
      {"LC_MESSAGES", std::nullopt},
  };
}

// The state letter follows the command name, which is in parentheses and may itself contain some,
// hence the search for the last one: in "42 (a) b) S 1" it is at index 8 and the state at 10. A
// zombie counts as dead, since a killed process keeps its /proc entry until its parent reaps it.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The owner recorded in the lock file may be a process that has since died, so it is reported only
// while alive.
std::optional<pid_t> service_pid(const std::filesystem::path& data) {
  auto owner = proto::daemon_lock_read_owner(data);
  if (!owner || !process_alive(static_cast<pid_t>(owner->pid))) return std::nullopt;
  return static_cast<pid_t>(owner->pid);
}

namespace {

// Every live process, other than this one, whose environment names `data` as its data
// folder: the services a program started for it, including one still starting that has
// not taken the folder's lock yet.
std::vector<pid_t> processes_of_data_folder(const std::filesystem::path& data) {
  const std::string wanted = "VELTRINO_DATA_DIR=" + data.string();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The caller kills what is returned here, so the test process must not list itself.
    if (pid == ::getpid()) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      // Entries are separated by NUL and compared whole, so folder /tmp/a does not match a process
      // using /tmp/ab.
      if (variable == wanted) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace

void end_service(const std::filesystem::path& data) {
  // A process may start another between the scan and the kill, so the scan is repeated, up to
  // three times, until it finds nothing. The match is by environment, so a GUI program still
  // running with this data folder is killed too.
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> pids = processes_of_data_folder(data);
    if (const auto owner = service_pid(data)) pids.push_back(*owner);
    if (pids.empty()) return;
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) {
      TestDesktop::wait_until([&] { return !process_alive(pid); }, std::chrono::seconds(30));
    }
  }
}

}  // namespace orb::test
