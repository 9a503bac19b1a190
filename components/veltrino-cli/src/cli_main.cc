#include "orb/cli/cli_main.h"

#include <cstdio>

#include "orb/cli/cli_args.h"

namespace orb::cli {

int cli_main(int argc, char** argv) {
  Cli cli = commands_from_matches(argc, argv);
  std::printf("%zu %d %d %llu\n", cli.command.index(), cli.json, cli.verbose,
              static_cast<unsigned long long>(cli.timeout));
  return 0;
}

}  // namespace orb::cli
