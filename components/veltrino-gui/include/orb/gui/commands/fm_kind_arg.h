// The "kind" argument of the file-manager commands. A kind is read before anything else
// is done, so a command with a kind it cannot read changes nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/gui/commands/command_args.h"
#include "orb/gui/file_manager/fm_records.h"

namespace orb::gui::commands {

// One of the five names exactly, or the one-member object {"<name>": null}; otherwise
// the JSON reader's reason.
tl::expected<file_manager::FileManagerKind, std::string> file_manager_kind_from_value(const nlohmann::json& value);

// The kind under `key`, or "invalid args `{key}` for command `{command}`: {reason}".
ArgResult<file_manager::FileManagerKind> parse_file_manager_kind_arg(const windows::CommandCall& call,
                                                                     std::string_view key = "kind");

}  // namespace orb::gui::commands
