// The readers of a page call's arguments, by key and kind, with the texts the page
// expects for each failure, and the parse of a text that names a device or a transfer.
// Arguments are read in the order a command declares them; the first failure is the
// command's answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/gui/windows/command_call.h"
#include "orb/proto/uuid.h"

namespace orb::gui::commands {

template <class T>
using ArgResult = tl::expected<T, std::string>;

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// How a type mismatch names the value found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"…\"", "sequence" or "map".
std::string json_found(const nlohmann::json& value);

// The member under `key` as it came (null included), for readers of their own.
ArgResult<const nlohmann::json*> arg_value(const windows::CommandCall& call, std::string_view key);
ArgResult<std::string> arg_text(const windows::CommandCall& call, std::string_view key);
// Missing and null are none.
ArgResult<std::optional<std::string>> arg_optional_text(const windows::CommandCall& call, std::string_view key);
// An array of strings; the first element that is not one fails the whole list.
ArgResult<std::vector<std::string>> arg_text_list(const windows::CommandCall& call, std::string_view key);
ArgResult<bool> arg_bool(const windows::CommandCall& call, std::string_view key);
// A string holding UUID text, parsed by the reader itself.
ArgResult<proto::Uuid> arg_uuid(const windows::CommandCall& call, std::string_view key);

// A text argument the command turns into an id: "invalid UUID: {}" on failure.
ArgResult<proto::Uuid> parse_id_text(std::string_view text);

}  // namespace orb::gui::commands
