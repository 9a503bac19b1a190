/*
 * The tests hand whole command lines to cli_parse and look at the variant it returns: a ParseExit
 * when the parser ends the run itself with a status and text, or a Cli when a command is to be
 * carried out. Two tables cover these outcomes, and a recursive walk over root_command_spec()
 * compares the printed help with the tree of commands. The argument vectors start with a program
 * name, as argv does, and the tables leave it out and have it added before the call.
 * cli_parse_timeout is also called directly for its number format.
 */
#include "orb/cli/cli_args.h"

#include <gtest/gtest.h>

#include "command_tree.h"

namespace orb::cli {
namespace {

// The program name comes first because cli_parse takes a full argv. It has a folder in front here,
// yet the usage lines expected below start with plain veltrino-cli.
std::vector<std::string> words(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"/usr/bin/veltrino-cli"};
  args.insert(args.end(), rest);
  return args;
}

// EXPECT does not stop the test, so a line that parsed after all gives an empty ParseExit instead
// of letting std::get throw.
ParseExit exit_of(std::initializer_list<std::string> rest) {
  auto parsed = cli_parse(words(rest));
  EXPECT_TRUE(std::holds_alternative<ParseExit>(parsed));
  return std::holds_alternative<ParseExit>(parsed) ? std::get<ParseExit>(parsed) : ParseExit{};
}

// A refused line is reported with its status and error text, then a default Cli is returned. Two
// refused lines would compare equal, but ADD_FAILURE has already failed the test by then.
Cli cli_of(std::initializer_list<std::string> rest) {
  auto parsed = cli_parse(words(rest));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->stderr_text;
    return {};
  }
  return std::get<Cli>(parsed);
}

// Names the stream that must hold the expected text; the other one must stay empty.
enum class Stream { Out, Err };

struct ExitCase {
  std::vector<std::string> args;
  int status;
  Stream stream;
  std::string contains;
};

TEST(CliArgs, LinesThatEndInTheParserGiveTheirStatusStreamAndText) {
  // A bare group such as config prints its help to stderr with status 2, while config --json gets
  // an error line instead. Help and version that were asked for go to stdout with 0, but -V and
  // --version are refused after a subcommand. The timeout 18446744073709551616 is 2^64, one more
  // than 64 bits hold.
  const std::vector<ExitCase> cases = {
      {{}, 2, Stream::Err, "Usage: veltrino-cli [OPTIONS] SUBCOMMAND"},
      {{"config"}, 2, Stream::Err, "Get a configuration value"},
      {{"contacts"}, 2, Stream::Err, "Search for a user by email address"},
      {{"push"}, 2, Stream::Err, "Register this device's push token with the server"},
      {{"config", "--json"}, 2, Stream::Err, "error: A subcommand is required"},
      {{"--json", "--json", "status"}, 2, Stream::Err, "error: --json"},
      {{"status", "-v", "--verbose"}, 2, Stream::Err, "error: --verbose"},
      {{"--timeout", "-1", "status"}, 2, Stream::Err, "invalid value '-1'"},
      {{"--timeout", "0x10", "status"}, 2, Stream::Err, "invalid value '0x10'"},
      {{"--timeout", "18446744073709551616", "status"}, 2, Stream::Err, "18446744073709551616"},
      {{"--timeout", "1", "--timeout", "2", "status"}, 2, Stream::Err, "error: --timeout"},
      {{"paired", "auto-accept", "Laptop", "On"}, 2, Stream::Err, "On not in {on,off}"},
      {{"send", "--text", "hi"}, 2, Stream::Err, "--to <TO>"},
      {{"send", "a.txt", "--to", "X", "--pick-device"}, 2, Stream::Err, "excludes"},
      {{"login", "a@b"}, 2, Stream::Err, "--email"},
      {{"login"}, 2, Stream::Err, "--email"},
      {{"status", "-V"}, 2, Stream::Err, "unexpected argument '-V'"},
      {{"status", "--version"}, 2, Stream::Err, "unexpected argument '--version'"},
      {{"nope"}, 2, Stream::Err, "nope"},
      {{"send", "--to", "\xff"}, 2, Stream::Err, "invalid UTF-8"},
      {{"config", "set", "k", "\xc3"}, 2, Stream::Err, "invalid UTF-8"},
      {{"-V"}, 0, Stream::Out, "veltrino 0.1.5\n"},
      {{"--version"}, 0, Stream::Out, "veltrino 0.1.5\n"},
      {{"-h"}, 0, Stream::Out, "Cross-platform file & text sharing"},
      {{"help"}, 0, Stream::Out, "Usage: veltrino-cli [OPTIONS] SUBCOMMAND"},
      {{"help", "config"}, 0, Stream::Out, "Usage: veltrino-cli config [OPTIONS] SUBCOMMAND"},
      {{"config", "help", "set"},
       0,
       Stream::Out,
       "Usage: veltrino-cli config set [OPTIONS] KEY VALUE"},
      {{"paired", "help"}, 0, Stream::Out, "auto-accept"},
      {{"status", "--help"}, 0, Stream::Out, "Show device identity and daemon state"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"/usr/bin/veltrino-cli"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = cli_parse(args);
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    // This has to stop the test, since std::get below throws when the variant holds a Cli.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << line;
    const auto& exit = std::get<ParseExit>(parsed);
    EXPECT_EQ(exit.status, c.status) << line;
    const std::string& shown = c.stream == Stream::Out ? exit.stdout_text : exit.stderr_text;
    const std::string& silent = c.stream == Stream::Out ? exit.stderr_text : exit.stdout_text;
    EXPECT_NE(shown.find(c.contains), std::string::npos) << line << "\n" << shown;
    EXPECT_TRUE(silent.empty()) << line << "\n" << silent;
    // The closing hint is required only where the output is an error line and the row does not
    // already look for one. The row for nope expects just that word, so an error line there must
    // also carry the hint; the row expecting "error: --json" skips this check.
    if (c.status == 2 && c.contains.starts_with("error") == false && !c.args.empty() &&
        shown.starts_with("error: ")) {
      EXPECT_NE(shown.find("For more information, try '--help'."), std::string::npos) << line;
    }
  }
}

TEST(CliArgs, UsageErrorsCarryMessageUsageAndHint) {
  const auto exit = exit_of({"cancel"});
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(exit.stderr_text.rfind("error: ", 0), 0u) << exit.stderr_text;
  // The newlines on both sides make sure the usage text fills a line of its own.
  EXPECT_NE(exit.stderr_text.find("\nUsage: veltrino-cli cancel [OPTIONS] TRANSFER_ID\n"),
            std::string::npos)
      << exit.stderr_text;
  EXPECT_TRUE(exit.stderr_text.ends_with("\nFor more information, try '--help'.\n"));
}

TEST(CliArgs, ValidLinesBecomeTheirCommand) {
  using namespace command;
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  // The fields after the command are JSON output, verbose and timeout; a row that leaves them out
  // relies on the defaults of Cli, with 30 as the timeout. Values the parser does not judge come
  // through as typed: not-a-uuid, sometimes, and " A@b " with its blanks. A file name may hold the
  // byte \xff. An empty --text is a present empty string, not nullopt, and 010 is decimal 10, not
  // octal 8.
  const std::vector<Case> cases = {
      {{"status", "--json"}, {Status{}, true, false, 30}},
      {{"--timeout", "5", "send", "a.txt", "b.txt", "--to", "Laptop", "-v"},
       {Send{{"a.txt", "b.txt"}, std::nullopt, "Laptop", false}, false, true, 5}},
      {{"send", "a.txt", "b/", "--to", "Laptop"},
       {Send{{"a.txt", "b/"}, std::nullopt, "Laptop", false}}},
      {{"send", "--text", "", "--pick-device"}, {Send{{}, std::string(), std::nullopt, true}}},
      {{"send", "\xff.bin", "--to", "X"}, {Send{{"\xff.bin"}, std::nullopt, "X", false}}},
      {{"i"}, {Interactive{}}},
      {{"interactive"}, {Interactive{}}},
      {{"paired"}, {Paired{std::nullopt}}},
      {{"paired", "list"}, {Paired{paired_action::List{}}}},
      {{"paired", "auto-accept", "Laptop", "off"},
       {Paired{paired_action::AutoAccept{"Laptop", OnOff::Off}}}},
      {{"paired", "auto-accept", "Laptop", "on", "--json"},
       {Paired{paired_action::AutoAccept{"Laptop", OnOff::On}}, true}},
      {{"push", "register", "tok"}, {Push{push_action::Register{"tok", "fcm"}}}},
      {{"push", "register", "tok", "--platform", "apns"},
       {Push{push_action::Register{"tok", "apns"}}}},
      {{"cancel", "not-a-uuid"}, {Cancel{"not-a-uuid"}}},
      {{"login", "--email", " A@b "}, {Login{" A@b "}}},
      {{"visibility", "sometimes"}, {Visibility{"sometimes", false}}},
      {{"receive", "--save-dir", "out", "--from", ""},
       {Receive{false, std::string(), std::filesystem::path("out")}}},
      {{"config", "set", "k", "v", "--timeout", "0"},
       {Config{config_action::Set{"k", "v"}}, false, false, 0}},
      {{"contacts", "trust", "a@b", "--off"}, {Contacts{contacts_action::Trust{"a@b", true}}}},
      {{"--timeout", "010", "history", "--clear"}, {History{true}, false, false, 10}},
      {{"--timeout", "+18446744073709551615", "diag"},
       {Diag{std::nullopt}, false, false, UINT64_MAX}},
      {{"pair", "123456"}, {Pair{"123456"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"veltrino-cli"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = cli_parse(args);
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    // The message is evaluated only on failure, so std::get<ParseExit> is not reached for a line
    // that parsed.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed))
        << line << std::get<ParseExit>(parsed).stderr_text;
    EXPECT_EQ(std::get<Cli>(parsed), c.expected) << line;
  }
}

// config get lies two levels down, so the options have to reach nested subcommands too.
TEST(CliArgs, GlobalOptionsMeanTheSameBeforeAndAfterTheSubcommand) {
  EXPECT_EQ(cli_of({"--json", "-v", "--timeout", "7", "config", "get", "k"}),
            cli_of({"config", "get", "k", "--json", "-v", "--timeout", "7"}));
}

TEST(CliArgs, HelpShowsEveryTextOfTheTree) {
  // Each command's help, short and long, holds its about text and every help text of
  // its arguments exactly.
  std::function<void(const CommandSpec&, std::vector<std::string>)> walk =
      [&](const CommandSpec& def, std::vector<std::string> path) {
        for (const char* flag : {"-h", "--help"}) {
          std::vector<std::string> args{"veltrino-cli"};
          args.insert(args.end(), path.begin(), path.end());
          args.push_back(flag);
          auto parsed = cli_parse(args);
          // A failure returns from this call of the lambda only: the subtree of the command is
          // skipped and the walk goes on with its siblings.
          ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
          const auto& text = std::get<ParseExit>(parsed).stdout_text;
          // Only --help shows the long text, and it falls back to the short one when a command has
          // no long text.
          const bool long_form = std::string_view(flag) == "--help" && !def.long_about.empty();
          EXPECT_NE(text.find(std::string(long_form ? def.long_about : def.about)),
                    std::string::npos)
              << def.name << " " << flag << "\n"
              << text;
          for (const auto& arg : def.args) {
            EXPECT_NE(text.find(std::string(arg.help)), std::string::npos)
                << def.name << " " << arg.id;
          }
          for (const auto& sub : def.subcommands) {
            if (sub.hidden) {
              // A hidden name may still occur in running text, so the search is for its row in the
              // command list: a new line, two spaces, the name and a space.
              EXPECT_EQ(text.find("\n  " + std::string(sub.name) + " "), std::string::npos) << text;
            } else {
              EXPECT_NE(text.find(std::string(sub.about)), std::string::npos) << sub.name;
            }
          }
        }
        // Hidden subcommands are walked as well, so their own help must work although the parent
        // does not list them.
        for (const auto& sub : def.subcommands) {
          auto deeper = path;
          deeper.emplace_back(sub.name);
          walk(sub, deeper);
        }
      };
  walk(root_command_spec(), {});
}

TEST(CliArgs, TimeoutTextIsDigitsAfterAnOptionalPlusThatFitSixtyFourBits) {
  EXPECT_EQ(cli_parse_timeout("0"), 0u);
  EXPECT_EQ(cli_parse_timeout("+3"), 3u);
  EXPECT_EQ(cli_parse_timeout("18446744073709551615"), UINT64_MAX);
  // The empty text and the lone plus have no digits, and the number is 2^64, one past the largest
  // value accepted above.
  for (const char* bad : {"", "+", "-1", "1.5", " 1", "0x10", "18446744073709551616", "1e3"}) {
    EXPECT_FALSE(cli_parse_timeout(bad)) << bad;
  }
}

}  // namespace
}  // namespace orb::cli
