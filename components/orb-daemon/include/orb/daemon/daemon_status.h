// The `--status` report: where the service keeps its state, where it listens and who
// owns the data directory right now. It only probes the lock (a lock it obtains is
// released at once) and never talks to a running instance.
#pragma once

#include <filesystem>
#include <string>

#include "orb/proto/paths.h"

namespace orb::daemon {

// The three report lines for a data directory and its socket path.
std::string daemon_status_text(const std::filesystem::path& data_dir,
                               const std::filesystem::path& socket_path);

// The report for the data directory of the environment the start read, on standard
// output.
void print_daemon_status(const proto::PathsEnvironment& environment);

}  // namespace orb::daemon
