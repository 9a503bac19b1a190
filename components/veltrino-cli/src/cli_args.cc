/*
 * Turns the argument vector into a typed Cli value, or into a ParseExit holding the text and
 * status to end with. A parse builds a CLI11 app from the table behind root_command_spec, scans
 * the words once itself, then lets CLI11 parse them. The selected commands are collected as a
 * chain from the root down, and that chain drives the help texts, the usage errors and the
 * conversion into a command. Arguments are looked up by the table's ids and commands by its names,
 * so the table and the conversion functions have to change together.
 */
#include "orb/cli/cli_args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "command_tree.h"
#include "orb/proto/utf8.h"

namespace orb::cli {
namespace {

constexpr std::string_view kHelpHint = "For more information, try '--help'.";

// The formatter of every command: the long about text of a command in place of its
// about text when the user asked with `--help` rather than `-h`.
class TreeFormatter : public CLI::Formatter {
 public:
  bool long_help = false;
  // Keyed by the app's address and filled by build_command only for commands that have a long
  // about text; the others fall back to their ordinary description.
  std::map<const CLI::App*, std::string> long_about;

  std::string make_description(const CLI::App* app) const override {
    if (long_help) {
      if (auto found = long_about.find(app); found != long_about.end()) {
        return found->second + "\n\n";
      }
    }
    std::string text = app->get_description();
    // An empty description stays empty, so the help does not open with stray blank lines.
    return text.empty() ? text : text + "\n\n";
  }
};

// One command of the tree: its table entry paired with the CLI11 app made from it. The app and
// option pointers are not owned here. CLI11 keeps those objects under the root app, so they last
// as long as Tree::app.
struct BuiltCommand {
  const CommandSpec* def = nullptr;
  CLI::App* app = nullptr;
  // Keyed by ArgSpec::id, not by the option's spelling. The transparent comparison lets find take
  // a string_view without building a string.
  std::map<std::string, CLI::Option*, std::less<>> options;
  std::vector<BuiltCommand> subcommands;
  // Null for a command without subcommands. It is kept apart from `subcommands`, so selected_chain
  // never ends on it and help_request has to look at it separately.
  CLI::App* help_subcommand = nullptr;
};

// CLI11 takes an empty result as acceptance and any other text as the error to report.
CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return proto::utf8_is_valid(value) ? std::string() : std::string("invalid UTF-8 in value");
      },
      "", "UTF-8");
}

// Checks with the same function that cli_parse later converts with, so a value accepted here also
// converts there: "30" and "+30" pass, "-1" and "1.5" do not.
CLI::Validator timeout_value() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (cli_parse_timeout(value)) return {};
        return "invalid value '" + value + "': an unsigned whole number of seconds is expected";
      },
      "", "TIMEOUT");
}

// Registers one table entry with CLI11, which tells options from positionals by the spelling:
// "--to" becomes an option, "FILES" a positional. The entry's kind sets how many values it takes,
// and its type sets which check they go through.
void add_argument(BuiltCommand& built, const ArgSpec& arg) {
  CLI::App& app = *built.app;
  CLI::Option* option = nullptr;
  const std::string help(arg.help);
  switch (arg.kind) {
    case ArgKind::Flag:
      option = app.add_flag(std::string(arg.names), help);
      break;
    case ArgKind::Single:
      option = app.add_option(std::string(arg.names), help);
      option->expected(1);
      break;
    case ArgKind::List:
      option = app.add_option(std::string(arg.names), help);
      // One or more values, so `send a.txt b.txt --to Phone` puts both names in the list and ends
      // it at the next option.
      option->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
      break;
  }
  // A repeated flag or single option is an error instead of the last one silently winning; a list
  // keeps every value.
  option->multi_option_policy(arg.kind == ArgKind::List ? CLI::MultiOptionPolicy::TakeAll
                                                        : CLI::MultiOptionPolicy::Throw);
  // A positional already shows its value name, since that is the name it was registered under.
  if (arg.kind != ArgKind::Flag && arg.names.front() == '-')
    option->type_name(std::string(arg.value_name));
  if (arg.required) option->required();
  // Only feeds the help text. The option still counts as not given when it is absent, so the code
  // that reads it has to supply the default itself.
  if (!arg.default_value.empty()) option->default_str(std::string(arg.default_value));
  switch (arg.type) {
    case ValueType::Text:
      option->check(utf8_text());
      break;
    case ValueType::OnOff:
      option->check(CLI::IsMember({"on", "off"}));
      break;
    case ValueType::Timeout:
      option->check(timeout_value());
      break;
    // Paths go unchecked, so a file name whose bytes are not valid UTF-8 still gets through.
    case ValueType::Path:
    case ValueType::None:
      break;
  }
  if (!arg.conflicts_with.empty()) {
    // Only arguments added earlier can be found, so an entry has to stand after the one it
    // conflicts with. In the wrong order the conflict would be dropped without an error.
    if (auto other = built.options.find(arg.conflicts_with); other != built.options.end()) {
      option->excludes(other->second);
    }
  }
  // From here on, later arguments can name this one as a conflict and the conversion can find it.
  built.options.emplace(std::string(arg.id), option);
}

void add_help_subcommand(BuiltCommand& built) {
  auto* help = built.app->add_subcommand(
      "help", "Print this message or the help of the given subcommand(s)");
  // Every word after it names a subcommand, never a command of its own.
  help->prefix_command();
  // A new subcommand copies this setting from its parent, and the root turns it on, so it has to
  // be turned off again here.
  help->fallthrough(false);
  built.help_subcommand = help;
}

// Fills in one command whose def and app the caller has set: its own arguments first, then each
// child by recursion, then the help subcommand.
void build_command(BuiltCommand& built, TreeFormatter& formatter) {
  const CommandSpec& def = *built.def;
  if (!def.long_about.empty()) formatter.long_about[built.app] = std::string(def.long_about);
  for (const ArgSpec& arg : def.args)
    add_argument(built, arg);
  for (const CommandSpec& child : def.subcommands) {
    BuiltCommand sub;
    sub.def = &child;
    sub.app = built.app->add_subcommand(std::string(child.name), std::string(child.about));
    // CLI11 leaves a subcommand with an empty group name out of the help listing but still accepts
    // it.
    if (child.hidden) sub.app->group("");
    build_command(sub, formatter);
    // Moved in once its own subtree is complete. Later code keeps pointers into these vectors, so
    // they must not grow after the build.
    built.subcommands.push_back(std::move(sub));
  }
  if (!def.subcommands.empty()) {
    add_help_subcommand(built);
    // The help subcommand counts towards the required one, so `config help` passes where a bare
    // `config` fails.
    if (def.requires_subcommand)
      built.app->require_subcommand(1, 1);
    else
      built.app->require_subcommand(0, 1);
  }
}

// Everything one parse needs. `root` points into `app`, and chains of selected commands point into
// `root`, so neither may be used after the tree is gone.
struct Tree {
  std::shared_ptr<TreeFormatter> formatter = std::make_shared<TreeFormatter>();
  std::unique_ptr<CLI::App> app;
  BuiltCommand root;
};

// The root with its global options and the tree below it, freshly built.
std::unique_ptr<Tree> build_tree(const std::string& program, bool long_help) {
  auto tree = std::make_unique<Tree>();
  tree->formatter->long_help = long_help;
  tree->app = std::make_unique<CLI::App>(std::string(kRootAbout), program);
  CLI::App& app = *tree->app;
  // Subcommands copy the formatter, the help flag and the fallthrough setting when they are
  // created, so these calls have to come before build_command.
  app.formatter(tree->formatter);
  app.set_help_flag("-h,--help", "Print help");
  // Options of an outer command are accepted after the subcommand, at any depth.
  app.fallthrough();
  app.set_version_flag("-V,--version", std::string(kRootName) + " " + std::string(kVersion),
                       "Print version");
  tree->root.def = &root_command_spec();
  tree->root.app = &app;
  build_command(tree->root, *tree->formatter);
  // The version flag belongs to the root alone; subcommands got the help flag only.
  return tree;
}

// The chain of selected commands from the root down.
std::vector<const BuiltCommand*> selected_chain(const BuiltCommand& root) {
  // Starts with the root, so the chain is never empty and back() can be called on it even after a
  // failed parse.
  std::vector<const BuiltCommand*> chain{&root};
  const BuiltCommand* at = &root;
  while (true) {
    const BuiltCommand* next = nullptr;
    for (const auto& sub : at->subcommands) {
      if (sub.app->parsed()) {
        next = &sub;
        break;
      }
    }
    if (next == nullptr) break;
    chain.push_back(next);
    at = next;
  }
  return chain;
}

// The root's own name gives way to the program name, hence the start at 1: a chain of root,
// contacts and add gives "veltrino-cli contacts add".
std::string command_path(const std::string& program,
                         const std::vector<const BuiltCommand*>& chain) {
  std::string path = program;
  for (std::size_t i = 1; i < chain.size(); ++i)
    path += " " + std::string(chain[i]->def->name);
  return path;
}

std::string help_text(const BuiltCommand& command, const std::string& path) {
  return command.app->get_formatter()->make_help(command.app, path, CLI::AppFormatMode::Normal);
}

ParseExit usage_error(const std::string& message, const BuiltCommand& command,
                      const std::string& path) {
  // make_usage belongs to CLI::Formatter and not to the base class that get_formatter returns.
  // With another formatter the usage text is left empty.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command.app->get_formatter());
  std::string usage = formatter ? formatter->make_usage(command.app, path) : std::string();
  // Trailing newlines are trimmed so that exactly one blank line stands between the usage and the
  // hint.
  while (!usage.empty() && usage.back() == '\n')
    usage.pop_back();
  ParseExit exit;
  exit.status = 2;
  exit.stderr_text = "error: " + message + "\n\n" + usage + "\n\n" + std::string(kHelpHint) + "\n";
  return exit;
}

// The conversion texts a tree and a converter that disagree would show.
struct ConversionError {
  std::string message;
};

const CLI::Option& option_of(const BuiltCommand& command, std::string_view id) {
  auto found = command.options.find(id);
  if (found == command.options.end()) {
    throw ConversionError{"the following required argument was not provided: " + std::string(id)};
  }
  return *found->second;
}

// True when the flag was given. An id missing from the command's table throws, as it does for the
// other lookups through option_of.
bool flag(const BuiltCommand& command, std::string_view id) {
  return option_of(command, id).count() > 0;
}

// Empty when the argument was not given, even if the table lists a default for it.
std::optional<std::string> optional_value(const BuiltCommand& command, std::string_view id) {
  const CLI::Option& option = option_of(command, id);
  if (option.count() == 0 || option.results().empty()) return std::nullopt;
  return option.results().front();
}

// CLI11 enforces required arguments during the parse, so this throws only when the table does not
// mark as required what the conversion needs.
std::string required_value(const BuiltCommand& command, std::string_view id) {
  auto value = optional_value(command, id);
  if (!value) {
    throw ConversionError{"the following required argument was not provided: " + std::string(id)};
  }
  return *value;
}

// Depth 0 is the root, 1 the command and 2 its subcommand.
const BuiltCommand& required_sub(const std::vector<const BuiltCommand*>& chain, std::size_t depth) {
  if (chain.size() <= depth)
    throw ConversionError{"a subcommand is required but one was not provided"};
  return *chain[depth];
}

[[noreturn]] void unrecognised(std::string_view name) {
  throw ConversionError{"the subcommand '" + std::string(name) + "' wasn't recognized"};
}

ConfigAction config_action_of(const BuiltCommand& sub) {
  const auto name = sub.def->name;
  if (name == "get") return config_action::Get{required_value(sub, "key")};
  if (name == "set")
    return config_action::Set{required_value(sub, "key"), required_value(sub, "value")};
  unrecognised(name);
}

ContactsAction contacts_action_of(const BuiltCommand& sub) {
  const auto name = sub.def->name;
  if (name == "list") return contacts_action::List{};
  if (name == "add") return contacts_action::Add{required_value(sub, "email")};
  if (name == "remove") return contacts_action::Remove{required_value(sub, "email")};
  if (name == "trust")
    return contacts_action::Trust{required_value(sub, "email"), flag(sub, "off")};
  if (name == "search") return contacts_action::Search{required_value(sub, "email")};
  unrecognised(name);
}

// The default shown in the help is not stored as a value, so it is filled in again here.
PushAction push_action_of(const BuiltCommand& sub) {
  if (sub.def->name == "register") {
    return push_action::Register{
        required_value(sub, "token"),
        optional_value(sub, "platform").value_or(std::string(kDefaultPlatform))};
  }
  unrecognised(sub.def->name);
}

std::optional<PairedAction> paired_action_of(const std::vector<const BuiltCommand*>& chain) {
  // A bare `paired` has a chain of only root and paired. It gives an empty action, not an error.
  if (chain.size() < 3) return std::nullopt;
  const BuiltCommand& sub = *chain[2];
  const auto name = sub.def->name;
  if (name == "list") return paired_action::List{};
  if (name == "remove") return paired_action::Remove{required_value(sub, "id")};
  if (name == "auto-accept") {
    const std::string state = required_value(sub, "state");
    // The table limits the state to "on" and "off", so whatever is not "on" here is "off".
    return paired_action::AutoAccept{required_value(sub, "id"),
                                     state == "on" ? OnOff::On : OnOff::Off};
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> paths_of(const BuiltCommand& command, std::string_view id) {
  std::vector<std::filesystem::path> paths;
  const CLI::Option& option = option_of(command, id);
  for (const auto& value : option.results())
    paths.emplace_back(value);
  return paths;
}

// Picks the command by the name at depth 1 and reads its arguments by id. A command added to the
// table needs a branch here too, or it ends in unrecognised.
CliCommand command_of(const std::vector<const BuiltCommand*>& chain) {
  const BuiltCommand& top = required_sub(chain, 1);
  const auto name = top.def->name;
  if (name == "status") return command::Status{};
  if (name == "devices") return command::Devices{flag(top, "linked")};
  if (name == "send") {
    command::Send send;
    send.files = paths_of(top, "files");
    send.text = optional_value(top, "text");
    send.to = optional_value(top, "to");
    send.pick_device = flag(top, "pick_device");
    return send;
  }
  if (name == "receive") {
    command::Receive receive;
    receive.accept_all = flag(top, "accept_all");
    receive.from = optional_value(top, "from");
    if (auto dir = optional_value(top, "save_dir")) receive.save_dir = std::filesystem::path(*dir);
    return receive;
  }
  if (name == "cancel") return command::Cancel{required_value(top, "transfer_id")};
  if (name == "reject") return command::Reject{required_value(top, "transfer_id")};
  if (name == "pair") return command::Pair{optional_value(top, "pin")};
  if (name == "config") return command::Config{config_action_of(required_sub(chain, 2))};
  if (name == "interactive" || name == "i") return command::Interactive{};
  if (name == "login") return command::Login{required_value(top, "email")};
  if (name == "register") return command::Register{required_value(top, "email")};
  if (name == "logout") return command::Logout{};
  if (name == "whoami") return command::Whoami{};
  if (name == "contacts") return command::Contacts{contacts_action_of(required_sub(chain, 2))};
  if (name == "visibility")
    return command::Visibility{required_value(top, "mode"), flag(top, "temporary")};
  if (name == "history") return command::History{flag(top, "clear")};
  if (name == "diag") return command::Diag{optional_value(top, "note")};
  if (name == "push") return command::Push{push_action_of(required_sub(chain, 2))};
  // Takes the whole chain, because unlike config, contacts and push this command may stand without
  // a subcommand.
  if (name == "paired") return command::Paired{paired_action_of(chain)};
  unrecognised(name);
}

// The help subcommand of the deepest command that has one, if it was given: the help
// of that command, or of the subcommands it names.
std::optional<ParseExit> help_request(const std::vector<const BuiltCommand*>& chain,
                                      const std::string& program) {
  for (std::size_t depth = 0; depth < chain.size(); ++depth) {
    const BuiltCommand& command = *chain[depth];
    if (command.help_subcommand == nullptr || !command.help_subcommand->parsed()) continue;
    // The path up to and including the command whose help was asked. For `help contacts add` it
    // starts as the root alone and grows by contacts, then add.
    std::vector<const BuiltCommand*> target(chain.begin(), chain.begin() + depth + 1);
    for (const auto& word : command.help_subcommand->remaining()) {
      const BuiltCommand* at = target.back();
      auto sub = std::find_if(at->subcommands.begin(), at->subcommands.end(),
                              [&](const BuiltCommand& s) { return s.def->name == word; });
      // The usage line shows the last command that did match, so `help contacts foo` reports foo
      // with the usage of contacts.
      if (sub == at->subcommands.end()) {
        return usage_error("unrecognized subcommand '" + word + "'", *at,
                           command_path(program, target));
      }
      target.push_back(&*sub);
    }
    ParseExit exit;
    exit.status = 0;
    exit.stdout_text = help_text(*target.back(), command_path(program, target));
    return exit;
  }
  return std::nullopt;
}

struct PrescanError {
  std::string message;
  std::string skip;  // the word the parse of the rest leaves out
};

// Two faults found before the parse: a first word that names no subcommand (the parser
// would only say that a subcommand is missing), and -V or --version after a
// subcommand's name, which belong to the root and must not fall through to it.
std::optional<PrescanError> prescan(const std::vector<std::string>& args) {
  const CommandSpec& root = root_command_spec();
  bool after_subcommand = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words after a bare `--` are positional values, so neither check applies to them.
    if (word == "--") break;
    // Skips the value as well, or the 30 in `--timeout 30 status` would be taken for a subcommand.
    // Another root option with a separate value would need the same step.
    if (word == "--timeout") {
      ++i;
      continue;
    }
    if (!after_subcommand && !word.empty() && word[0] != '-') {
      // `help` is compared by hand because add_help_subcommand creates it outside the table.
      after_subcommand = std::any_of(root.subcommands.begin(), root.subcommands.end(),
                                     [&](const CommandSpec& s) { return s.name == word; }) ||
                         word == "help";
      if (!after_subcommand) return PrescanError{"unrecognized subcommand '" + word + "'", word};
      continue;
    }
    if (after_subcommand && (word == "-V" || word == "--version")) {
      return PrescanError{"unexpected argument '" + word + "' found", word};
    }
  }
  return std::nullopt;
}

// Leaves out the program name, and the test for an empty vector keeps the start from passing the
// end.
bool asks_long_help(const std::vector<std::string>& args) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--help") != args.end();
}

}  // namespace

// Reads decimal digits with an optional leading '+'. Empty text, a lone "+", any other character
// and a number above 64 bits give an empty result.
std::optional<std::uint64_t> cli_parse_timeout(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::variant<Cli, ParseExit> cli_parse(const std::vector<std::string>& args) {
  // Only the last part of the path is shown: "/usr/bin/veltrino-cli" becomes "veltrino-cli".
  const std::string program = args.empty()
                                  ? std::string("veltrino-cli")
                                  : std::filesystem::path(args.front()).filename().string();
  auto tree = build_tree(program, asks_long_help(args));
  CLI::App& app = *tree->app;

  // A call without arguments prints the root help, but on stderr and with status 2, since no
  // command was run.
  if (args.size() <= 1) {
    ParseExit exit;
    exit.status = 2;
    exit.stderr_text = help_text(tree->root, program);
    return exit;
  }
  if (auto fault = prescan(args)) {
    // Parse the rest, so the usage line names the subcommand the fault belongs to.
    std::vector<std::string> rest;
    // Walks backwards and stops before index 0, because CLI11 expects the words in reverse order
    // without the program name.
    for (std::size_t i = args.size(); i-- > 1;) {
      if (args[i] != fault->skip) rest.push_back(args[i]);
    }
    try {
      // A failure is ignored: this parse only serves to mark which subcommands were selected.
      app.parse(rest);
    } catch (const CLI::ParseError&) {
    }
    auto chain = selected_chain(tree->root);
    return usage_error(fault->message, *chain.back(), command_path(program, chain));
  }

  // Reversed for CLI11 as above; `rend() - 1` drops the program name. The help and version
  // exceptions derive from ParseError, so their handlers have to come before the general one.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    auto chain = selected_chain(tree->root);
    ParseExit exit;
    exit.status = 0;
    exit.stdout_text = help_text(*chain.back(), command_path(program, chain));
    return exit;
  } catch (const CLI::CallForVersion& version) {
    ParseExit exit;
    exit.status = 0;
    exit.stdout_text = std::string(version.what()) + "\n";
    return exit;
  } catch (const CLI::ParseError& error) {
    auto chain = selected_chain(tree->root);
    // A help request wins over the parse error.
    if (auto help = help_request(chain, program)) return *help;
    const BuiltCommand& at = *chain.back();
    const bool wants_subcommand = at.def->requires_subcommand;
    // A bare `config` prints the help of config, whereas `config --json` does not end in the
    // command's name and gets a usage error.
    if (wants_subcommand && args.back() == std::string(at.def->name) && chain.size() > 1) {
      ParseExit exit;
      exit.status = 2;
      exit.stderr_text = help_text(at, command_path(program, chain));
      return exit;
    }
    return usage_error(error.what(), at, command_path(program, chain));
  }

  auto chain = selected_chain(tree->root);
  if (auto help = help_request(chain, program)) return *help;
  const BuiltCommand& top = *chain.back();
  // `--to` is required unless `--pick-device` is given.
  if (chain.size() == 2 && top.def->name == "send" && !flag(top, "to") &&
      !flag(top, "pick_device")) {
    return usage_error("the following required argument was not provided: --to <TO>", top,
                       command_path(program, chain));
  }
  try {
    Cli cli;
    // Throws ConversionError when the table and the conversion disagree, which the handler below
    // turns into a usage error.
    cli.command = command_of(chain);
    cli.json = flag(tree->root, "json");
    cli.verbose = flag(tree->root, "verbose");
    cli.timeout = kDefaultTimeoutSeconds;
    if (auto text = optional_value(tree->root, "timeout")) {
      cli.timeout = cli_parse_timeout(*text).value_or(kDefaultTimeoutSeconds);
    }
    return cli;
  } catch (const ConversionError& error) {
    // Formatted against a fresh tree, so the message carries the root's usage line.
    auto fresh = build_tree(program, false);
    return usage_error(error.message, fresh->root, program);
  }
}

// Returns only when there is a command to run. Help, version and errors are printed here and end
// the process with their status.
Cli commands_from_matches(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli_parse(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(parsed);
  std::fwrite(exit.stdout_text.data(), 1, exit.stdout_text.size(), stdout);
  std::fwrite(exit.stderr_text.data(), 1, exit.stderr_text.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace orb::cli
