/*
 * Forwards the command line to daemon_process_main, which ends the process itself.
 */
#include "orb/daemon/daemon_main.h"

int main(int argc, char** argv) {
  return orb::daemon::daemon_process_main(argc, argv);
}
