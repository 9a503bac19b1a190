// The parsed command line of veltrino-cli: one `Cli` value per run, built from the
// process arguments against the declarative table of the command tree. A command line
// that is not valid, or that asks for help or the version, never becomes a `Cli`: the
// parse answers with what to print on which stream and the exit status (0 for help and
// version, 2 for every usage error), and the process ends before it connects anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orb::cli {

enum class OnOff { On, Off };

namespace config_action {
struct Get {
  std::string key;
  bool operator==(const Get&) const = default;
};
struct Set {
  std::string key;
  std::string value;
  bool operator==(const Set&) const = default;
};
}  // namespace config_action
using ConfigAction = std::variant<config_action::Get, config_action::Set>;

namespace contacts_action {
struct List {
  bool operator==(const List&) const = default;
};
struct Add {
  std::string email;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string email;
  bool operator==(const Remove&) const = default;
};
struct Trust {
  std::string email;
  bool off = false;
  bool operator==(const Trust&) const = default;
};
struct Search {
  std::string email;
  bool operator==(const Search&) const = default;
};
}  // namespace contacts_action
using ContactsAction =
    std::variant<contacts_action::List, contacts_action::Add, contacts_action::Remove,
                 contacts_action::Trust, contacts_action::Search>;

namespace push_action {
struct Register {
  std::string token;
  std::string platform;
  bool operator==(const Register&) const = default;
};
}  // namespace push_action
using PushAction = std::variant<push_action::Register>;

namespace paired_action {
struct List {
  bool operator==(const List&) const = default;
};
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
struct AutoAccept {
  std::string id;
  OnOff state = OnOff::Off;
  bool operator==(const AutoAccept&) const = default;
};
}  // namespace paired_action
using PairedAction =
    std::variant<paired_action::List, paired_action::Remove, paired_action::AutoAccept>;

namespace command {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Devices {
  bool linked = false;
  bool operator==(const Devices&) const = default;
};
struct Send {
  std::vector<std::filesystem::path> files;
  std::optional<std::string> text;
  std::optional<std::string> to;
  bool pick_device = false;
  bool operator==(const Send&) const = default;
};
struct Receive {
  bool accept_all = false;
  std::optional<std::string> from;
  std::optional<std::filesystem::path> save_dir;
  bool operator==(const Receive&) const = default;
};
struct Cancel {
  std::string transfer_id;
  bool operator==(const Cancel&) const = default;
};
struct Reject {
  std::string transfer_id;
  bool operator==(const Reject&) const = default;
};
struct Pair {
  std::optional<std::string> pin;
  bool operator==(const Pair&) const = default;
};
struct Config {
  ConfigAction action;
  bool operator==(const Config&) const = default;
};
struct Interactive {
  bool operator==(const Interactive&) const = default;
};
struct Login {
  std::string email;
  bool operator==(const Login&) const = default;
};
struct Register {
  std::string email;
  bool operator==(const Register&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Contacts {
  ContactsAction action;
  bool operator==(const Contacts&) const = default;
};
struct Visibility {
  std::string mode;
  bool temporary = false;
  bool operator==(const Visibility&) const = default;
};
struct History {
  bool clear = false;
  bool operator==(const History&) const = default;
};
struct Diag {
  std::optional<std::string> note;
  bool operator==(const Diag&) const = default;
};
struct Push {
  PushAction action;
  bool operator==(const Push&) const = default;
};
struct Paired {
  std::optional<PairedAction> action;
  bool operator==(const Paired&) const = default;
};
}  // namespace command

using CliCommand =
    std::variant<command::Status, command::Devices, command::Send, command::Receive,
                 command::Cancel, command::Reject, command::Pair, command::Config,
                 command::Interactive, command::Login, command::Register, command::Logout,
                 command::Whoami, command::Contacts, command::Visibility, command::History,
                 command::Diag, command::Push, command::Paired>;

struct Cli {
  CliCommand command;
  bool json = false;
  bool verbose = false;
  std::uint64_t timeout = 30;
  bool operator==(const Cli&) const = default;
};

// What the parser printed instead of a `Cli`, and the status the process ends with.
struct ParseExit {
  int status = 2;
  std::string stdout_text;
  std::string stderr_text;
};

// The arguments as the process got them; the first is the program's path, whose file
// name the usage lines show.
std::variant<Cli, ParseExit> cli_parse(const std::vector<std::string>& args);

// cli_parse of the process arguments; on a ParseExit it prints and ends the process.
Cli commands_from_matches(int argc, char** argv);

// `--timeout` as typed: decimal digits after an optional "+", at most 2^64 - 1.
std::optional<std::uint64_t> cli_parse_timeout(std::string_view text);

}  // namespace orb::cli
