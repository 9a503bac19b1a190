// Keeping the service running beside the desktop program: start it when none answers,
// replace a running idle one by the copy beside this program when started by hand, stop
// it before an update. These are blocking calls (they sleep between polls); the program
// runs them on a blocking worker. Every decision is made afresh from the socket, the
// data directory's lock file and the started child's exit status; outcomes are logged,
// not returned. A started service leaves our session and outlives us; its pid is polled
// with waitpid(WNOHANG) and, once the call returns, reaped by a thread of its own (never
// waitpid(-1): the web views reap their own children).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/proto/ipc_records.h"
#include "orb/proto/paths.h"

namespace orb::gui::link {

struct LifecycleEnvironment {
  proto::PathsEnvironment paths;
  // PATH, searched when no orb-daemon lies beside this program.
  std::optional<std::string> path_variable;
  // This program's own file; none when it cannot be had.
  std::optional<std::filesystem::path> own_executable;
  // Whether the updater is installing (nothing is started then).
  std::function<bool()> update_installing = [] { return false; };
};

LifecycleEnvironment lifecycle_environment_read(const proto::EnvironmentLookup& lookup);

void gui_ensure_daemon(const LifecycleEnvironment& environment);
void gui_replace_daemon(const LifecycleEnvironment& environment);
// Success, or the text the update installer shows.
tl::expected<void, std::string> stop_daemon_for_update(const LifecycleEnvironment& environment);

// A client connection to the socket can be opened (it is closed at once, unwritten).
bool daemon_is_running(const proto::PathsEnvironment& paths);
// The service reports a running transfer or a waiting offer within 2 s; a service that
// cannot say counts as idle.
bool daemon_is_busy(const proto::PathsEnvironment& paths);
// The service acknowledged "shutdown" with "ok" within 2 s.
bool request_daemon_shutdown(const proto::PathsEnvironment& paths);
std::optional<std::filesystem::path> locate_daemon_binary(const LifecycleEnvironment& environment);

// A snapshot whose "share" module lists an active transfer or a pending offer.
bool snapshot_shows_busy(const proto::StateSnapshot& snapshot);

}  // namespace orb::gui::link
