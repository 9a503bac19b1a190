// The entry of veltrino-cli: start-up (data directory, diagnostics consent, crash
// reporting, logging), the parse, the output mode, and the dispatch to the handler of
// the chosen subcommand, whose outcome becomes the process's output and exit status.
#pragma once

namespace orb::cli {

int cli_main(int argc, char** argv);

}  // namespace orb::cli
