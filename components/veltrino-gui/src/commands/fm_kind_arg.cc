/*
 * Turns a command argument into a FileManagerKind. The argument may be a bare string such as "x"
 * or an object with one key and a null value, {"x": null}; both end in the same name lookup.
 * Failures come back as decode-error text, which the argument parser then wraps with the key and
 * command name.
 */
#include "orb/gui/commands/fm_kind_arg.h"

#include <array>

#include "orb/proto/decode_error.h"

namespace orb::gui::commands {
namespace {

using file_manager::FileManagerKind;

std::array<std::string_view, 5> kind_names() {
  std::array<std::string_view, 5> names{};
  // The array size has to match kAllFileManagerKinds, which is indexed here from 0 to 4.
  for (std::size_t i = 0; i < names.size(); ++i) {
    names[i] = file_manager::file_manager_kind_name(file_manager::kAllFileManagerKinds[i]);
  }
  return names;
}

tl::expected<FileManagerKind, std::string> named(const std::string& name) {
  if (auto kind = file_manager::file_manager_kind_named(name)) return *kind;
  const auto names = kind_names();
  return tl::unexpected(proto::unknown_variant(name, std::span<const std::string_view>(names)).reason);
}

}  // namespace

tl::expected<FileManagerKind, std::string> file_manager_kind_from_value(const nlohmann::json& value) {
  if (value.is_string()) return named(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return tl::unexpected(proto::invalid_length(value.size(), "map with a single key").reason);
    const auto only = value.begin();
    // The name is checked before the content, so an unknown key holding 1 is reported as an
    // unknown name, not as a wrong type.
    auto kind = named(only.key());
    if (!kind) return kind;
    if (!only.value().is_null()) return tl::unexpected(proto::invalid_type(json_found(only.value()), "unit variant").reason);
    return kind;
  }
  return tl::unexpected(proto::invalid_type(json_found(value), "string or map").reason);
}

ArgResult<FileManagerKind> parse_file_manager_kind_arg(const windows::CommandCall& call, std::string_view key) {
  auto value = arg_value(call, key);
  if (!value) return tl::unexpected(value.error());
  auto kind = file_manager_kind_from_value(**value);
  if (!kind) return tl::unexpected(invalid_args(key, call.command, kind.error()));
  return *kind;
}

}  // namespace orb::gui::commands
