/*
 * Passes the process arguments on to cli_main unchanged.
 */
#include "orb/cli/cli_main.h"

int main(int argc, char** argv) {
  return orb::cli::cli_main(argc, argv);
}
