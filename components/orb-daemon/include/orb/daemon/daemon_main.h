// The service's entry: the async runtime on every processor, then the start-up
// sequence (crypto provider, command line, data directory, diagnostics consent, crash
// reporting, logging), then the status report or the run. The exit code tells how it
// ended: 0 stopped in order, 1 the run failed, 2 a usage error, 3 another instance
// owns the data directory.
#pragma once

namespace orb::daemon {

int daemon_process_main(int argc, char** argv);

}  // namespace orb::daemon
