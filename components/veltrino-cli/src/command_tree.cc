/*
 * Describes the whole command line as data: one root CommandSpec with the global options and a
 * nested spec for each subcommand. build_root fills it through three small helpers for the common
 * argument shapes, and root_command_spec hands out the single shared copy. The argument parser
 * builds its CLI11 app from this table and later looks values up by the ids and command names
 * given here. Renaming one therefore means changing the conversion code as well, while help texts
 * can change freely.
 */
#include "command_tree.h"

namespace orb::cli {
namespace {

// A flag takes no value, so it has neither a value name nor a value type, and it is never
// required.
ArgSpec flag(std::string_view id, std::string_view names, std::string_view help) {
  return ArgSpec{id, names, ArgKind::Flag, {}, ValueType::None, false, {}, {}, help};
}

// An option with one value that may be left out. Callers change the returned copy when they need
// it required, with a default or in conflict with another.
ArgSpec option(std::string_view id, std::string_view names, std::string_view value_name,
               ValueType type, std::string_view help) {
  return ArgSpec{id, names, ArgKind::Single, value_name, type, false, {}, {}, help};
}

// The value name also serves as the registered name. Without leading dashes, CLI11 treats it as a
// positional.
ArgSpec required_positional(std::string_view id, std::string_view value_name, ValueType type,
                            std::string_view help) {
  return ArgSpec{id, value_name, ArgKind::Single, value_name, type, true, {}, {}, help};
}

// Puts the table together in the order the help lists it. In each spec the first of the two
// booleans says that a subcommand is required, the second that the command is hidden.
CommandSpec build_root() {
  // The root requires a subcommand, so global options alone, as in `veltrino-cli --json`, are a
  // usage error.
  CommandSpec root{kRootName, kRootAbout, {}, true, false, {}, {}};
  auto& subs = root.subcommands;

  subs.push_back({"status", "Show device identity and daemon state", {}, false, false, {}, {}});
  subs.push_back({"devices",
                  "List discovered devices on the network",
                  {},
                  false,
                  false,
                  {flag("linked", "--linked",
                        "List devices linked to your account instead of nearby devices")},
                  {}});

  // Not required, because `--text` can take the place of files. Written out in full since no
  // helper builds a list.
  ArgSpec files{"files",
                "FILES",
                ArgKind::List,
                "FILES",
                ValueType::Path,
                false,
                {},
                {},
                "File and/or folder paths to send (omit for --text). Multiple paths and "
                "directories are sent as one transfer, preserving folder structure"};
  ArgSpec pick = flag("pick_device", "--pick-device",
                      "Interactively pick the target device from a numbered list instead of "
                      "passing --to. TTY only; non-TTY prints the device list as JSON and exits 2");
  // Names the id of the other argument, not its spelling. `to` has to stand before `pick` in the
  // list below, because a conflict is only looked up among arguments already added.
  pick.conflicts_with = "to";
  subs.push_back(
      {"send",
       "Send one or more files/folders, or text, to a device",
       {},
       false,
       false,
       {files, option("text", "--text", "TEXT", ValueType::Text, "Send text instead of a file"),
        option("to", "--to", "TO", ValueType::Text, "Target device ID or display name"), pick},
       {}});
  // The ids use underscores where the options have hyphens: the conversion asks for "accept_all",
  // not "--accept-all".
  subs.push_back({"receive",
                  "Listen for and accept incoming transfers",
                  {},
                  false,
                  false,
                  {flag("accept_all", "--accept-all", "Auto-accept all incoming transfers"),
                   option("from", "--from", "FROM", ValueType::Text,
                          "Auto-accept only from a specific device (ID or name)"),
                   option("save_dir", "--save-dir", "SAVE_DIR", ValueType::Path,
                          "Directory to save received files into")},
                  {}});
  subs.push_back({"cancel",
                  "Cancel an active transfer",
                  {},
                  false,
                  false,
                  {required_positional("transfer_id", "TRANSFER_ID", ValueType::Text,
                                       "Transfer ID to cancel")},
                  {}});
  subs.push_back({"reject",
                  "Reject an incoming transfer offer",
                  {},
                  false,
                  false,
                  {required_positional("transfer_id", "TRANSFER_ID", ValueType::Text,
                                       "Transfer ID to reject")},
                  {}});
  // Written out because required_positional would force a PIN. Left out, it reaches command::Pair
  // as an empty optional.
  subs.push_back({"pair",
                  "Generate or join a pairing PIN",
                  {},
                  false,
                  false,
                  {ArgSpec{"pin",
                           "PIN",
                           ArgKind::Single,
                           "PIN",
                           ValueType::Text,
                           false,
                           {},
                           {},
                           "PIN to join (omit to generate a new PIN)"}},
                  {}});
  // Requires one of its subcommands. Since it has children it also gets a help subcommand, which
  // satisfies that requirement too.
  subs.push_back({"config",
                  "Get or set configuration values",
                  {},
                  true,
                  false,
                  {},
                  {{"get",
                    "Get a configuration value",
                    {},
                    false,
                    false,
                    {required_positional("key", "KEY", ValueType::Text, "Configuration key")},
                    {}},
                   {"set",
                    "Set a configuration value",
                    {},
                    false,
                    false,
                    {required_positional("key", "KEY", ValueType::Text, "Configuration key"),
                     required_positional("value", "VALUE", ValueType::Text, "Configuration value")},
                    {}}}});
  subs.push_back({"interactive", "Launch interactive TUI mode", {}, false, false, {}, {}});
  // One spec shared by login and register. It is an option by its spelling but required, so
  // leaving it out is a parse error.
  ArgSpec email = option("email", "--email", "EMAIL", ValueType::Text, "Email address");
  email.required = true;
  subs.push_back({"login", "Sign in to your Veltrino account", {}, false, false, {email}, {}});
  subs.push_back({"register", "Create a new Veltrino account", {}, false, false, {email}, {}});
  subs.push_back({"logout", "Sign out and clear stored credentials", {}, false, false, {}, {}});
  subs.push_back({"whoami", "Show current account status", {}, false, false, {}, {}});
  // Each child that names a contact uses the id "email" for its positional, so one lookup key
  // serves them in contacts_action_of.
  subs.push_back(
      {"contacts",
       "Manage contacts",
       {},
       true,
       false,
       {},
       {{"list", "List contacts", {}, false, false, {}, {}},
        {"add",
         "Add a contact by email address",
         {},
         false,
         false,
         {required_positional("email", "EMAIL", ValueType::Text,
                              "Email address of the contact to add")},
         {}},
        {"remove",
         "Remove a contact by email address",
         {},
         false,
         false,
         {required_positional("email", "EMAIL", ValueType::Text,
                              "Email address of the contact to remove")},
         {}},
        {"trust",
         "Trust a contact (enable auto-accept)",
         {},
         false,
         false,
         {required_positional("email", "EMAIL", ValueType::Text,
                              "Email address of the contact to trust"),
          flag("off", "--off", "Disable auto-accept instead of enabling it")},
         {}},
        {"search",
         "Search for a user by email address",
         {},
         false,
         false,
         {required_positional("email", "EMAIL", ValueType::Text, "Email address to look up")},
         {}}}});
  // The second text is shown in place of the first for `--help`, while `-h` keeps the short one.
  // The mode is plain text, so the parse checks only that it is valid UTF-8 and passes the word on
  // as given.
  subs.push_back(
      {"visibility",
       "Set device visibility mode (everyone, contacts_only, none)",
       "Set device visibility mode (everyone, contacts_only, none).\n\nSelecting `everyone` stays "
       "on "
       "until turned off (permanent). Pass `--temporary` to start a self-expiring 10-minute burst "
       "instead (requires the `everyone_is_temporary` setting), which prints when it reverts.",
       false,
       false,
       {required_positional("mode", "MODE", ValueType::Text, "Visibility mode"),
        flag("temporary", "--temporary",
             "Limit `everyone` to a self-expiring 10-minute burst, instead of staying on "
             "permanently. Requires the `everyone_is_temporary` setting")},
       {}});
  subs.push_back({"history",
                  "Show transfer history",
                  {},
                  false,
                  false,
                  {flag("clear", "--clear", "Clear history instead of listing")},
                  {}});
  subs.push_back({"diag",
                  "Send an encrypted diagnostic report (recent logs) to the developers",
                  {},
                  false,
                  false,
                  {option("note", "--note", "NOTE", ValueType::Text,
                          "Optional short note describing what went wrong")},
                  {}});
  // Optional, with its default shown in the help. push_action_of applies the same constant when
  // the option is absent, so both places follow kDefaultPlatform.
  ArgSpec platform = option("platform", "--platform", "PLATFORM", ValueType::Text,
                            "Platform identifier (e.g. \"fcm\", \"apns\", \"android\", \"ios\")");
  platform.default_value = kDefaultPlatform;
  // Its child shares the name register with the account command above. The two stay apart because
  // commands are matched by their depth in the chain.
  subs.push_back({"push",
                  "Manage push notification registration",
                  {},
                  true,
                  false,
                  {},
                  {{"register",
                    "Register this device's push token with the server",
                    {},
                    false,
                    false,
                    {required_positional("token", "TOKEN", ValueType::Text,
                                         "The platform push token (e.g. an FCM or APNs token)"),
                     platform},
                    {}}}});
  // No subcommand is required, so a bare `paired` is accepted and converts to an empty action. The
  // state of auto-accept is the one value in the table restricted to "on" or "off".
  subs.push_back(
      {"paired",
       "Manage durably paired devices (distinct from live nearby discovery)",
       "Manage durably paired devices (distinct from live nearby discovery).\n\nWith no "
       "subcommand, lists paired devices.",
       false,
       false,
       {},
       {{"list", "List paired devices", {}, false, false, {}, {}},
        {"remove",
         "Remove a paired device by ID or display name",
         {},
         false,
         false,
         {required_positional("id", "ID", ValueType::Text,
                              "Device ID or display name of the paired device to remove")},
         {}},
        {"auto-accept",
         "Turn auto-accept on or off for a paired device",
         {},
         false,
         false,
         {required_positional("id", "ID", ValueType::Text,
                              "Device ID or display name of the paired device"),
          required_positional("state", "STATE", ValueType::OnOff,
                              "Whether to enable or disable auto-accept")},
         {}}}});
  // The short form of interactive: accepted, never listed.
  subs.push_back({"i", "Launch interactive TUI mode", {}, false, true, {}, {}});

  ArgSpec timeout =
      option("timeout", "--timeout", "TIMEOUT", ValueType::Timeout, "Timeout in seconds");
  // Only the help shows this text. Without `--timeout`, cli_parse uses kDefaultTimeoutSeconds, so
  // the two have to be kept equal.
  timeout.default_value = "30";
  // Global options belong to the root and are read from it, but fallthrough lets them follow a
  // subcommand too: `status --json` works like `--json status`.
  root.args = {flag("json", "--json", "Force JSON output (default for non-TTY)"),
               flag("verbose", "-v,--verbose",
                    "Show the full error chain on a transfer failure, in addition to the "
                    "diagnosis title/body/suggested action"),
               timeout};
  return root;
}

}  // namespace

// Built on the first call and kept until the process ends. Built trees hold pointers to the specs
// inside it, so it has to stay one unchanging object and not be returned by value.
const CommandSpec& root_command_spec() {
  static const CommandSpec root = build_root();
  return root;
}

}  // namespace orb::cli
