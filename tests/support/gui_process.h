// The desktop program running on a test desktop, driven through its test control
// socket: run script in a window and read the answer, open windows, list them. The
// socket is answered on the program's main loop, so an answer also means the program's
// loop is alive. A request that gets no answer within the timeout is an error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "support/desktop_rig.h"

namespace orb::test {

// `program` hard-linked into `folder` (copied across file systems): the program finds
// its service beside its own resolved path, so the folder decides what lies beside it.
std::filesystem::path place_program(const std::filesystem::path& program, const std::filesystem::path& folder);

// What the program, its service and a command line beside them run with: `data` as the
// data folder, an account server nothing listens on, no crash reports, no updater, no
// colour and no locale of the machine's.
EnvChanges gui_service_env(const std::filesystem::path& data);

// Whether `pid` names a process that has not ended (a zombie has).
bool process_alive(pid_t pid);

// The service that holds the lock of data folder `data`, while it runs.
std::optional<pid_t> service_pid(const std::filesystem::path& data);
// Ends that service, and every other process whose environment names `data` as its data
// folder (one the program started that has not taken the lock yet), with SIGKILL, and
// waits for them: a service the program started left the test's process groups, so only
// its lock or its environment finds it.
void end_service(const std::filesystem::path& data);

class GuiProcess {
 public:
  // Starts `program` with `args` and waits until the control socket answers.
  static tl::expected<GuiProcess, std::string> start(const TestDesktop& desktop,
                                                     const std::filesystem::path& program,
                                                     std::vector<std::string> args = {},
                                                     const EnvChanges& extra = {},
                                                     std::optional<std::filesystem::path> cwd = std::nullopt);
  GuiProcess(GuiProcess&&) noexcept;
  GuiProcess& operator=(GuiProcess&&) noexcept;
  ~GuiProcess();

  NetnsChild& child() { return child_; }

  // The answer of one request, {"ok":…} or {"err":…}.
  tl::expected<nlohmann::json, std::string> request(const nlohmann::json& request);
  // The value an async function body returns in window `label`; an "err" answer is an error.
  tl::expected<nlohmann::json, std::string> eval(const std::string& label, const std::string& body);
  tl::expected<void, std::string> open(const std::string& label, const std::string& url);
  tl::expected<nlohmann::json, std::string> snapshot();
  // The snapshot entry of one window, or null.
  nlohmann::json window(const std::string& label);

  // Waits until the body returns true in window `label` (the page may still be loading).
  bool wait_for(const std::string& label, const std::string& body,
                std::chrono::milliseconds timeout = kProgramExitTimeout);

  // A new control connection, for a process that replaced its image (an update's
  // restart keeps the pid but starts the control socket afresh).
  tl::expected<void, std::string> reconnect();

 private:
  GuiProcess(NetnsChild child, std::filesystem::path socket) : child_(std::move(child)), socket_(std::move(socket)) {}
  tl::expected<void, std::string> connect();

  NetnsChild child_;
  std::filesystem::path socket_;
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace orb::test
