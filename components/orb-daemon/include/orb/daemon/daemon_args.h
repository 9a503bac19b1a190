// The service's command line: two switches, plus the standard help and version
// options. Parsing is a pure function of the arguments so that every answer (help,
// version, a usage error) can be checked without starting a process; the entry point
// prints what it returns and exits with its code.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orb::daemon {

inline constexpr std::string_view kDaemonName = "orb-daemon";
inline constexpr std::string_view kDaemonVersion = "0.1.5";
inline constexpr std::string_view kDaemonAbout = "The Veltrino background daemon";

// Exit codes of the service process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAlreadyRunning = 3;

struct Args {
  bool replace = false;
  bool status = false;
  bool operator==(const Args&) const = default;
};

// Help, version or a usage error: the texts to print and the exit code.
struct ArgsExit {
  int code = kExitOk;
  std::string out;  // standard output
  std::string err;  // standard error
};

using ArgsOutcome = std::variant<Args, ArgsExit>;

// `arguments` excludes the program name.
ArgsOutcome daemon_args_parse(std::span<const std::string_view> arguments);

// Parses the process command line; prints help, version or the error and ends the
// process where the outcome is not an Args.
Args daemon_args_from_matches(int argc, char** argv);

}  // namespace orb::daemon
