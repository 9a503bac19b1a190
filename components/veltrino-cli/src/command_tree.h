// The grammar of veltrino-cli as one declarative table: every command, its about
// texts, its arguments with their value names, types, defaults, relations and help
// texts, in the order help lists them. The parser is configured from this table
// alone, and the conversion to `Cli` reads arguments by the ids declared here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orb::cli {

inline constexpr std::string_view kRootName = "veltrino";
inline constexpr std::string_view kRootAbout = "Cross-platform file & text sharing";
inline constexpr std::string_view kVersion = "0.1.5";
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 30;
inline constexpr std::string_view kDefaultPlatform = "fcm";

enum class ArgKind { Flag, Single, List };
enum class ValueType { None, Text, Path, OnOff, Timeout };

struct ArgSpec {
  std::string_view id;
  // "--to", "-v,--verbose", or the value name alone for a positional.
  std::string_view names;
  ArgKind kind = ArgKind::Flag;
  std::string_view value_name;
  ValueType type = ValueType::None;
  bool required = false;
  std::string_view default_value;
  std::string_view conflicts_with;  // the id of an earlier argument
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;
  bool requires_subcommand = false;
  bool hidden = false;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
};

// The root "veltrino" with its global options and the nineteen subcommands (and the
// hidden "i").
const CommandSpec& root_command_spec();

}  // namespace orb::cli
