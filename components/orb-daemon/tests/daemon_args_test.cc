/*
 * Checks how the daemon's command line becomes one of two results: the switches to run with, or an
 * exit code with text for standard output or standard error. Each test passes argument lists
 * through one small helper and inspects the alternative that comes back. Help and version give
 * code 0, usage errors give code 2, and in both cases nothing is started here, since only the
 * parsing is exercised.
 */
#include "orb/daemon/daemon_args.h"

#include <gtest/gtest.h>

#include <vector>

namespace orb::daemon {
namespace {

// The list holds no program name: the first element is already an argument, and an empty list is
// valid.
ArgsOutcome parse(std::vector<std::string_view> arguments) {
  return daemon_args_parse(arguments);
}

TEST(DaemonArgs, SwitchesParseInAnyCombination) {
  struct Case {
    std::vector<std::string_view> arguments;
    Args expected;
  };
  // The expected pairs are replace, then status. Order does not matter, and repeating a switch is
  // no error.
  const std::vector<Case> cases = {
      {{}, {false, false}},
      {{"--replace"}, {true, false}},
      {{"--status"}, {false, true}},
      {{"--status", "--replace"}, {true, true}},
      {{"--replace", "--replace"}, {true, false}},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.arguments);
    ASSERT_TRUE(std::holds_alternative<Args>(outcome));
    EXPECT_EQ(std::get<Args>(outcome), c.expected);
  }
}

TEST(DaemonArgs, HelpAndVersionPrintOnStandardOutputAndExitZero) {
  for (std::string_view flag : {"--version", "-V"}) {
    auto outcome = parse({flag});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(outcome));
    const auto& exit = std::get<ArgsExit>(outcome);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.out, "orb-daemon 0.1.5\n");
    EXPECT_TRUE(exit.err.empty());
  }
  for (std::string_view flag : {"--help", "-h"}) {
    // Help wins even when a valid switch stands before it.
    const auto exit = std::get<ArgsExit>(parse({"--replace", flag}));
    EXPECT_EQ(exit.code, 0);
    EXPECT_NE(exit.out.find("The Veltrino background daemon"), std::string::npos);
    EXPECT_NE(exit.out.find("Stop the daemon currently using this data directory and take over"),
              std::string::npos);
    EXPECT_NE(exit.out.find(
                  "Print the resolved data directory, socket path and current owner, then exit"),
              std::string::npos);
  }
}

TEST(DaemonArgs, UsageErrorsExitTwoWithUsageOnStandardError) {
  // A switch takes no value, and putting "--" in front of --status does not make it acceptable
  // either.
  const std::vector<std::vector<std::string_view>> cases = {
      {"--bogus"}, {"-x"}, {"positional"}, {"--status=yes"}, {"--", "--status"}, {"-"},
  };
  for (const auto& arguments : cases) {
    auto outcome = parse(arguments);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(outcome)) << arguments.front();
    const auto& exit = std::get<ArgsExit>(outcome);
    EXPECT_EQ(exit.code, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find("Usage: orb-daemon [OPTIONS]"), std::string::npos);
  }
  EXPECT_NE(std::get<ArgsExit>(parse({"--bogus"})).err.find("unexpected argument '--bogus'"),
            std::string::npos);
}

}  // namespace
}  // namespace orb::daemon
