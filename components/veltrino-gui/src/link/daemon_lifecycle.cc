/*
 * Starts, replaces and stops the background daemon, and asks it whether it is busy. Running means
 * that a connection to it succeeds; the answer is not cached, so each check connects anew.
 * gui_replace_daemon hands over to gui_ensure_daemon when nothing answers, and leaves a daemon
 * with share work in hand alone. Starting, replacing and stopping sleep between polls on the
 * calling thread, for roughly 3, 15 and 10 seconds at the longest, so a thread that must stay
 * responsive should not call them.
 */
#include "orb/gui/link/daemon_lifecycle.h"

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "orb/client/daemon_autostart.h"
#include "orb/client/daemon_connection.h"
#include "orb/log/log.h"
#include "orb/proto/lock_file.h"

namespace orb::gui::link {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kTarget = "veltrino";
// With kStartPollInterval this makes 15 x 200 ms = 3 s, the figure spelled out in the last warning
// of gui_ensure_daemon. Change them together.
constexpr int kStartPolls = 15;
constexpr auto kStartPollInterval = 200ms;
constexpr auto kReplacePollInterval = 200ms;
constexpr auto kReplaceLimit = 15s;
constexpr auto kExchangeLimit = 2s;
constexpr auto kStopPollInterval = 100ms;
constexpr auto kStopLimit = 10s;

// A child we started: asked whether it has exited, reaped by a thread of its own once
// nobody asks any more.
class StartedChild {
 public:
  explicit StartedChild(pid_t pid) : pid_(pid) {}
  // No copies: two owners would wait for the same pid, and the second wait would fail or meet a
  // pid in use again.
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild() {
    if (exited_) return;
    // An exited child stays a zombie until its parent waits for it. The thread takes the pid by
    // value, because this object may be gone long before the wait returns.
    std::thread([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  // The wait status once the child has exited.
  std::optional<int> exit_status() {
    if (!exited_) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child still runs. The first successful wait reaps
      // it, so the status is stored and this pid is not waited for again.
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
      exited_ = true;
      exit_status_ = status;
    }
    return exit_status_;
  }

 private:
  pid_t pid_;
  bool exited_ = false;
  int exit_status_ = 0;
};

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "wait status: " + std::to_string(status);
}

// One request within the exchange limit on a short-lived connection of its own.
std::optional<proto::IpcResponse> bounded_exchange(const proto::PathsEnvironment& paths,
                                                   const proto::IpcRequest& request) {
  // Set before connecting, so time spent on connecting and writing comes off the 2 s for the
  // answer. The loop below skips messages that are not responses, and reuses this deadline so that
  // they do not extend it.
  const auto deadline = Steady::now() + kExchangeLimit;
  auto connection = client::cli_ipc_pipe_connect(paths);
  if (!connection) return std::nullopt;
  if (!client::cli_ipc_write_request(*connection, request)) return std::nullopt;
  while (true) {
    auto message = client::cli_ipc_read_response(*connection, deadline);
    if (!message) return std::nullopt;
    if (auto* response = std::get_if<proto::IpcResponse>(&message->data)) return std::move(*response);
  }
}

std::optional<std::uint32_t> lock_owner_pid(const proto::PathsEnvironment& paths) {
  auto owner = proto::daemon_lock_read_owner(proto::paths_data_dir(paths));
  if (!owner) return std::nullopt;
  return owner->pid;
}

bool non_empty_array(const proto::JsonValue& payload, std::string_view member) {
  const proto::JsonValue* value = payload.find(member);
  return value && value->as_array() && !value->as_array()->empty();
}

}  // namespace

LifecycleEnvironment lifecycle_environment_read(const proto::EnvironmentLookup& lookup) {
  LifecycleEnvironment environment;
  environment.paths = proto::paths_environment_read(lookup);
  if (auto path = lookup("PATH")) environment.path_variable = std::string(*path);
  environment.own_executable = client::own_executable();
  return environment;
}

bool daemon_is_running(const proto::PathsEnvironment& paths) {
  return client::cli_ipc_pipe_connect(paths).has_value();
}

// Only the share module counts. One entry in either array is enough; a missing member, or one that
// is not an array, counts as empty.
bool snapshot_shows_busy(const proto::StateSnapshot& snapshot) {
  for (const auto& module : snapshot.modules) {
    if (module.module != "share") continue;
    if (non_empty_array(module.payload, "active_transfers") || non_empty_array(module.payload, "pending_offers"))
      return true;
  }
  return false;
}

// No answer, or one of another kind, counts as not busy, and gui_replace_daemon then goes on with
// the replacement.
bool daemon_is_busy(const proto::PathsEnvironment& paths) {
  auto reply = bounded_exchange(paths, proto::ipc_request::GetSnapshot{});
  if (!reply) return false;
  auto* snapshot = std::get_if<proto::ipc_response::Snapshot>(&*reply);
  return snapshot && snapshot_shows_busy(snapshot->snapshot);
}

// Ok means that the request was accepted, not that the daemon has gone; stop_daemon_for_update
// polls for that.
bool request_daemon_shutdown(const proto::PathsEnvironment& paths) {
  auto reply = bounded_exchange(paths, proto::ipc_request::Shutdown{});
  return reply && std::holds_alternative<proto::ipc_response::Ok>(*reply);
}

std::optional<std::filesystem::path> locate_daemon_binary(const LifecycleEnvironment& environment) {
  return client::locate_daemon(environment.own_executable, environment.path_variable);
}

void gui_ensure_daemon(const LifecycleEnvironment& environment) {
  if (environment.update_installing()) {
    log::info(kTarget, "update installing; not starting the daemon");
    return;
  }
  if (daemon_is_running(environment.paths)) {
    log::info(kTarget, "daemon already running");
    return;
  }
  log::info(kTarget, "daemon not running, attempting to start...");
  auto program = locate_daemon_binary(environment);
  if (!program) {
    log::warn(kTarget, "orb-daemon binary not found");
    return;
  }
  auto spawned = client::spawn_detached(*program);
  if (!spawned) {
    log::error(kTarget, "failed to spawn daemon",
               {{"error", std::strerror(spawned.error())}, {"path", program->string()}});
    return;
  }
  log::info(kTarget, "spawned daemon process", {{"path", program->string()}});
  StartedChild child(*spawned);
  // StartedChild remembers the status, so every poll after an exit with code 3 sees it again. The
  // flag keeps the message to one.
  bool owner_told = false;
  for (int poll = 0; poll < kStartPolls; ++poll) {
    std::this_thread::sleep_for(kStartPollInterval);
    // The connection is tried before the child's exit is looked at, because another instance may
    // answer although this child has ended.
    if (daemon_is_running(environment.paths)) {
      log::info(kTarget, "daemon ready");
      return;
    }
    auto status = child.exit_status();
    if (!status) continue;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 3) {
      // Another instance holds the data directory; it is the one expected to answer.
      if (!owner_told) log::info(kTarget, "another daemon already owns this data dir; using it");
      owner_told = true;
      continue;
    }
    log::warn(kTarget, "spawned daemon exited before becoming ready", {{"status", status_text(*status)}});
    return;
  }
  log::warn(kTarget, "daemon did not answer within 3 seconds");
}

void gui_replace_daemon(const LifecycleEnvironment& environment) {
  if (!daemon_is_running(environment.paths)) {
    gui_ensure_daemon(environment);
    return;
  }
  if (daemon_is_busy(environment.paths)) {
    log::info(kTarget, "daemon has a transfer or offer in hand; keeping it");
    return;
  }
  auto program = locate_daemon_binary(environment);
  if (!program) {
    log::warn(kTarget, "orb-daemon binary not found; keeping the running daemon");
    return;
  }
  // Read before the spawn: afterwards the lock might already name the new daemon, and the change
  // of owner would go unnoticed.
  const std::optional<std::uint32_t> incumbent = lock_owner_pid(environment.paths);
  auto spawned = client::spawn_detached(*program, {"--replace"});
  if (!spawned) {
    log::error(kTarget, "failed to spawn replacement daemon",
               {{"error", std::strerror(spawned.error())}, {"path", program->string()}});
    return;
  }
  log::info(kTarget, "replacing the running daemon",
            {{"path", program->string()},
             {"incumbent", incumbent ? std::to_string(*incumbent) : std::string("unknown")}});
  StartedChild child(*spawned);
  const auto deadline = Steady::now() + kReplaceLimit;
  while (true) {
    if (Steady::now() >= deadline) {
      log::warn(kTarget, "replacement daemon did not take over in time");
      return;
    }
    std::this_thread::sleep_for(kReplacePollInterval);
    const auto owner = lock_owner_pid(environment.paths);
    // A connection alone proves nothing here, since the old daemon may still be answering. With an
    // incumbent of 410, an owner of 410 keeps the loop going, while 522 together with a connection
    // ends it. When the incumbent is unknown, any owner that comes with a connection will do.
    if (owner && (!incumbent || *owner != *incumbent) && daemon_is_running(environment.paths)) {
      log::info(kTarget, "replacement daemon ready");
      return;
    }
    // Unlike in gui_ensure_daemon, exit code 3 gets no special treatment: any exit before the
    // takeover ends the wait.
    if (auto status = child.exit_status()) {
      log::warn(kTarget, "replacement daemon exited before taking over", {{"status", status_text(*status)}});
      return;
    }
  }
}

tl::expected<void, std::string> stop_daemon_for_update(const LifecycleEnvironment& environment) {
  if (!daemon_is_running(environment.paths)) return {};
  if (!request_daemon_shutdown(environment.paths))
    return tl::unexpected(std::string("the Veltrino background service did not accept the stop request"));
  const auto deadline = Steady::now() + kStopLimit;
  while (true) {
    // Tested before the deadline, so a daemon that goes away during the last sleep still counts as
    // stopped.
    if (!daemon_is_running(environment.paths)) {
      log::info(kTarget, "daemon stopped for the update");
      return {};
    }
    if (Steady::now() >= deadline)
      return tl::unexpected(std::string("the Veltrino background service did not stop in time"));
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

}  // namespace orb::gui::link
