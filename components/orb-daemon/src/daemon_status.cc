/*
 * Builds a short plain-text report on who holds the daemon lock of a data directory and prints it.
 * The answer comes from the lock alone: the socket path is shown, but nothing connects to it.
 */
#include "orb/daemon/daemon_status.h"

#include <fmt/format.h>

#include <cstdio>

#include "orb/proto/lock_file.h"
#include "orb/proto/paths.h"

namespace orb::daemon {

std::string daemon_status_text(const std::filesystem::path& data_dir,
                               const std::filesystem::path& socket_path) {
  std::string text =
      fmt::format("data dir: {}\nsocket:   {}\n", data_dir.string(), socket_path.string());
  if (!proto::daemon_lock_is_held(data_dir)) {
    text += "owner:    none (no daemon is running for this data dir)\n";
  } else if (auto owner = proto::daemon_lock_read_owner(data_dir); !owner) {
    // The lock was found held just before, so a missing owner here does not mean that no daemon
    // runs.
    text += "owner:    locked, but the owner could not be identified\n";
  } else {
    text += fmt::format("owner:    pid {} ({})\n", owner->pid,
                        owner->exe_path ? owner->exe_path->string() : std::string("unknown"));
  }
  return text;
}

void print_daemon_status(const proto::PathsEnvironment& environment) {
  const auto data_dir = proto::paths_data_dir(environment);
  const auto text = daemon_status_text(data_dir, proto::paths_pipe_name_for(data_dir, environment));
  // fputs rather than printf, so a percent sign in a path is printed as it stands.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace orb::daemon
