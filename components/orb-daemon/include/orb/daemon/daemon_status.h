// The `--status` report: where the service keeps its state, where it listens and who
// owns the data directory right now. It only probes the lock (a lock it obtains is
// released at once) and never talks to a running instance.
#pragma once

#include <filesystem>
#include <string>

namespace orb::daemon {

// The three report lines for a data directory and its socket path.
std::string daemon_status_text(const std::filesystem::path& data_dir,
                               const std::filesystem::path& socket_path);

// The report for the current data directory, on standard output.
void print_daemon_status();

}  // namespace orb::daemon
