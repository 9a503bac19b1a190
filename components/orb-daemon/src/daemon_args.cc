/*
 * Turns the command line into either the options of a run or a finished exit with its code and
 * texts. The parser itself neither prints nor ends the process; daemon_args_from_matches does both
 * with the parser's outcome.
 */
#include "orb/daemon/daemon_args.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orb::daemon {
namespace {

constexpr std::string_view kUsage = "Usage: orb-daemon [OPTIONS]";

std::string help_text() {
  return fmt::format(
      "{}\n\n{}\n\nOptions:\n"
      "      --replace  Stop the daemon currently using this data directory and take over\n"
      "      --status   Print the resolved data directory, socket path and current owner, then "
      "exit\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n",
      kDaemonAbout, kUsage);
}

// The text goes into the error half of the exit, so standard output stays empty.
ArgsExit usage_error(std::string message) {
  return ArgsExit{
      kExitUsage,
      {},
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

}  // namespace

// Arguments are taken left to right and the first one that settles the outcome wins: "--replace
// --help" prints the help, while "--bogus --help" is a usage error. Repeating a flag changes
// nothing.
ArgsOutcome daemon_args_parse(std::span<const std::string_view> arguments) {
  Args args;
  bool options_ended = false;
  for (std::string_view argument : arguments) {
    // There are no positional arguments, so a lone "-", an empty string and anything after "--"
    // are errors. The empty() test has to precede the look at argument[0].
    if (options_ended || argument.empty() || argument[0] != '-' || argument == "-") {
      return usage_error(fmt::format("unexpected argument '{}' found", argument));
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") return ArgsExit{kExitOk, help_text(), {}};
    if (argument == "-V" || argument == "--version") {
      return ArgsExit{kExitOk, fmt::format("{} {}\n", kDaemonName, kDaemonVersion), {}};
    }
    if (argument == "--replace") {
      args.replace = true;
      continue;
    }
    if (argument == "--status") {
      args.status = true;
      continue;
    }
    // A known flag with a value gets its own message: "--replace=yes" reports the value 'yes'. An
    // unknown "--other=1" falls through and is reported whole.
    const auto equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string_view::npos) {
      const auto name = argument.substr(0, equals);
      if (name == "--replace" || name == "--status" || name == "--help" || name == "--version") {
        return usage_error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                        argument.substr(equals + 1), name));
      }
    }
    return usage_error(fmt::format("unexpected argument '{}' found", argument));
  }
  return args;
}

Args daemon_args_from_matches(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  // Starts at 1 to leave out the program name; the views point into argv, not at copies.
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  auto outcome = daemon_args_parse(arguments);
  if (auto* args = std::get_if<Args>(&outcome)) return *args;
  const auto& exit = std::get<ArgsExit>(outcome);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.code);
}

}  // namespace orb::daemon
