// A real orb-daemon (or any program that should see the same surroundings)
// started the way every test must start it: in a network namespace of its
// own with loopback up (or on a device of the test LAN), with private folders
// for its data, its runtime folder (the socket's home) and its home, a server
// URL that points at a closed loopback port, no crash-report address and no
// updater. Whatever it does, it reaches nothing outside the namespace and
// touches nothing of the user's.
//
// The test's own VELTRINO_* and ORBAPPS_* variables are not passed on (a
// developer's settings must not change what a test sees); the XDG folder
// variables are cleared so everything derives from the private home. Extra
// variables from the test are applied last and may override any of this.
//
// Two instances meet (second-instance and take-over tests) by sharing
// folders: DaemonOptions::sharing_folders_of. The shared folders live as long
// as any instance that uses them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/exit_status.h"
#include "support/ipc_client.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace orb::test {

inline constexpr std::string_view kCrashDsnEnv = "VELTRINO_CRASH_DSN";
inline constexpr std::string_view kServerUrlEnv = "VELTRINO_SERVER_URL";
inline constexpr std::string_view kUpdaterEnv = "ORBAPPS_UPDATER";
inline constexpr std::string_view kRuntimeDirEnv = "XDG_RUNTIME_DIR";

#ifdef ORB_DAEMON_PATH
// The orb-daemon built with this tree, as the test target's build names it.
inline std::filesystem::path orb_daemon_path() {
  return std::filesystem::path(ORB_DAEMON_PATH);
}
#endif

// The folders a daemon runs with. A null member is filled with a fresh
// folder at start.
struct DaemonFolders {
  std::shared_ptr<TempDir> data;     // VELTRINO_DATA_DIR
  std::shared_ptr<TempDir> runtime;  // XDG_RUNTIME_DIR, mode 0700, short enough for a socket
  std::shared_ptr<TempDir> home;     // HOME
};

class DaemonProcess;

struct DaemonOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Applied after the variables set here; a nullopt value removes one.
  EnvChanges env;
  DaemonFolders folders;
  // Run in the network namespace of this process (e.g. a command-line client
  // beside a daemon) instead of a fresh one.
  std::optional<pid_t> network_of;
  // Run in the network namespace bound at this path instead of a fresh one:
  // a device of the test LAN (TestLan::netns_path). At most one of
  // network_of and network_namespace.
  std::optional<std::filesystem::path> network_namespace = std::nullopt;

  // Uses the data, runtime and home folders of `other`.
  DaemonOptions& sharing_folders_of(const DaemonProcess& other);
};

class DaemonProcess {
 public:
  static tl::expected<DaemonProcess, std::string> start(DaemonOptions options);

  // Starts the program the same way and waits for it to end: for commands
  // that print and exit (--version, --status). Past `timeout` it is killed
  // and the error carries what it printed.
  static tl::expected<RunResult, std::string> run_to_exit(
      DaemonOptions options, std::chrono::milliseconds timeout = kProgramExitTimeout);
  static tl::expected<RunResult, std::string> run_to_exit(
      const std::filesystem::path& program, std::vector<std::string> args, EnvChanges env = {},
      std::chrono::milliseconds timeout = kProgramExitTimeout);

  DaemonProcess(DaemonProcess&&) noexcept = default;
  DaemonProcess& operator=(DaemonProcess&& other) noexcept;
  // Kills the daemon (SIGKILL to its process group) if it still runs.
  ~DaemonProcess() = default;

  pid_t pid() const { return child_.pid(); }
  // Where the daemon listens, from the same naming rule it uses.
  const std::filesystem::path& socket_path() const { return socket_path_; }
  // As the daemon sees them (after the test's env changes).
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const DaemonFolders& folders() const { return folders_; }
  // "http://127.0.0.1:<port>", nothing listening.
  const std::string& server_url() const { return server_url_; }

  // Polls until the socket accepts a connection, then closes it (the daemon
  // sees one connection come and go). Fails early, with the daemon's stderr,
  // when the daemon ends first.
  tl::expected<void, std::string> wait_for_socket(
      std::chrono::milliseconds timeout = kDefaultTimeout);
  // The same wait, keeping the first connection that succeeds.
  tl::expected<IpcClient, std::string> connect(std::chrono::milliseconds timeout = kDefaultTimeout);

  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout) {
    return child_.wait_exit(timeout);
  }
  std::optional<ExitStatus> exit_status() { return child_.exit_status(); }
  bool running() { return child_.running(); }
  bool send_signal(int signal) { return child_.send_signal(signal); }
  void kill_and_reap() { child_.kill_and_reap(); }

  std::string stdout_text() const { return child_.stdout_text(); }
  std::string stderr_text() const { return child_.stderr_text(); }
  // Both of those and every file of the data folder's "logs": all the daemon logged.
  std::string everything_logged() const;
  // The pid, whether it runs or how it ended, and its stderr: for the
  // message of a failed assertion.
  std::string diagnostics();

  NetnsChild& child() { return child_; }

 private:
  DaemonProcess(NetnsChild child, DaemonFolders folders, std::filesystem::path data_dir,
                std::filesystem::path runtime_dir, std::filesystem::path socket_path,
                std::string server_url)
      : folders_(std::move(folders)),
        data_dir_(std::move(data_dir)),
        runtime_dir_(std::move(runtime_dir)),
        socket_path_(std::move(socket_path)),
        server_url_(std::move(server_url)),
        child_(std::move(child)) {}

  DaemonFolders folders_;
  std::filesystem::path data_dir_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path socket_path_;
  std::string server_url_;
  // Last, so the daemon is gone before its folders are removed.
  NetnsChild child_;
};

}  // namespace orb::test
