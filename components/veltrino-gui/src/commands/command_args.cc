/*
 * Reads typed arguments out of a page's command call and words the failures. The typed readers
 * look the key up through `member`, check the JSON type and copy the value out; a wrong type is
 * described by `mismatch` and `json_found`, and `invalid_args` puts the key and command in front.
 * Nothing is converted between types, so a number is not taken as text.
 */
#include "orb/gui/commands/command_args.h"

namespace orb::gui::commands {
namespace {

// Invalid UTF-8 becomes the replacement character; the strict default would throw while an error
// text is being built.
std::string quoted(const std::string& text) {
  // The JSON writer's escaping, which is what the page's own text looked like.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// When `open_path` gets 42 as `path`, the full text is "invalid args `path` for command
// `open_path`: invalid type: integer `42`, expected a string"; this makes the part from "invalid
// type" on.
std::string mismatch(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + json_found(found) + ", expected " + std::string(expected);
}

// The member under `key`, or the failure for a bytes payload, a call without an
// arguments object or a missing key. Null counts as present here.
ArgResult<const nlohmann::json*> member(const windows::CommandCall& call, std::string_view key) {
  // A bytes payload has no keys to look up, so it gets a text of its own instead of "missing
  // required key".
  if (call.bytes) {
    return tl::unexpected(invalid_args(key, call.command,
                                       "command " + call.command + " expected a value for key " +
                                           std::string(key) + " but the IPC call used a bytes payload"));
  }
  if (call.args.is_object()) {
    auto found = call.args.find(key);
    // The pointer leads into `call.args`, so it is good only while the call is kept and its
    // arguments stay unchanged.
    if (found != call.args.end()) return &*found;
  }
  return tl::unexpected(
      invalid_args(key, call.command, "command " + call.command + " missing required key " + std::string(key)));
}

}  // namespace

// Gives the raw JSON, null included, so the caller has to check the type itself.
ArgResult<const nlohmann::json*> arg_value(const windows::CommandCall& call, std::string_view key) {
  return member(call, key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string json_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + quoted(value.get<std::string>());
    // Arrays, binary and objects are named by kind alone; their content is not shown.
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    default:
      return "map";
  }
}

ArgResult<std::string> arg_text(const windows::CommandCall& call, std::string_view key) {
  auto found = member(call, key);
  if (!found) return tl::unexpected(found.error());
  if (!(*found)->is_string()) return tl::unexpected(invalid_args(key, call.command, mismatch(**found, "a string")));
  return (*found)->get<std::string>();
}

ArgResult<std::optional<std::string>> arg_optional_text(const windows::CommandCall& call, std::string_view key) {
  // An absent key, or arguments that are no object, means no value; a bytes payload is let through
  // so that `member` fails it.
  if (!call.bytes && (!call.args.is_object() || !call.args.contains(key))) return std::optional<std::string>();
  auto found = member(call, key);
  if (!found) return tl::unexpected(found.error());
  // An explicit null counts as absent here, while `arg_text` refuses it.
  if ((*found)->is_null()) return std::optional<std::string>();
  if (!(*found)->is_string()) return tl::unexpected(invalid_args(key, call.command, mismatch(**found, "a string")));
  return std::optional<std::string>((*found)->get<std::string>());
}

ArgResult<std::vector<std::string>> arg_text_list(const windows::CommandCall& call, std::string_view key) {
  auto found = member(call, key);
  if (!found) return tl::unexpected(found.error());
  if (!(*found)->is_array()) return tl::unexpected(invalid_args(key, call.command, mismatch(**found, "a sequence")));
  std::vector<std::string> texts;
  for (const auto& element : **found) {
    // One wrong element fails the whole list: ["a", 5] gives no texts, and the message describes
    // the 5.
    if (!element.is_string()) return tl::unexpected(invalid_args(key, call.command, mismatch(element, "a string")));
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

ArgResult<bool> arg_bool(const windows::CommandCall& call, std::string_view key) {
  auto found = member(call, key);
  if (!found) return tl::unexpected(found.error());
  if (!(*found)->is_boolean()) return tl::unexpected(invalid_args(key, call.command, mismatch(**found, "a boolean")));
  return (*found)->get<bool>();
}

ArgResult<proto::Uuid> arg_uuid(const windows::CommandCall& call, std::string_view key) {
  auto found = member(call, key);
  if (!found) return tl::unexpected(found.error());
  if (!(*found)->is_string()) {
    return tl::unexpected(invalid_args(key, call.command, mismatch(**found, "a formatted UUID string")));
  }
  // The type check has to come first, because `get_ref` throws on a value that is not a string.
  auto id = proto::uuid_parse((*found)->get_ref<const std::string&>());
  if (!id) return tl::unexpected(invalid_args(key, call.command, "UUID parsing failed: " + id.error()));
  return *id;
}

// The error names neither key nor command, since only the text is known here.
ArgResult<proto::Uuid> parse_id_text(std::string_view text) {
  auto id = proto::uuid_parse(text);
  if (!id) return tl::unexpected("invalid UUID: " + id.error());
  return *id;
}

}  // namespace orb::gui::commands
