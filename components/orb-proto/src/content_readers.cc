#include "orb/proto/content_readers.h"

#include <array>
#include <limits>

namespace orb::proto {
namespace {

// An integer member of the given width: out-of-range integers are invalid
// values, numbers with a fraction or exponent and other kinds invalid types.
template <class Int>
std::optional<DecodeError> read_integer(const BufferedValue& value, Int& out,
                                        std::string_view width) {
  if (const auto* unsigned_value = value.as_uint()) {
    if (*unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return invalid_value("integer `" + std::to_string(*unsigned_value) + "`", width);
    }
    out = static_cast<Int>(*unsigned_value);
    return std::nullopt;
  }
  if (const auto* signed_value = value.as_int()) {
    if constexpr (std::numeric_limits<Int>::is_signed) {
      out = static_cast<Int>(*signed_value);
      return std::nullopt;
    } else {
      return invalid_value("integer `" + std::to_string(*signed_value) + "`", width);
    }
  }
  return invalid_type(describe_found(value), width);
}

// A unit enumeration: its name as a string, or an object whose one member is
// named after it with null or an empty object as its value.
template <class Enum, std::size_t kCount>
std::optional<DecodeError> read_unit_enum(const BufferedValue& value, Enum& out,
                                          const std::array<std::string_view, kCount>& names) {
  const std::string* name = value.as_string();
  const BufferedValue* attached = nullptr;
  if (name == nullptr) {
    const auto* members = value.as_object();
    if (members == nullptr) return invalid_type(describe_found(value), "string or map");
    if (members->size() != 1) return invalid_value("map", "map with a single key");
    name = &members->front().first;
    attached = &members->front().second;
  }
  std::size_t index = 0;
  while (index < kCount && names[index] != *name) ++index;
  if (index == kCount) return unknown_variant(*name, std::span(names));
  if (attached != nullptr && !attached->is_null()) {
    const auto* members = attached->as_object();
    if (members == nullptr || !members->empty()) {
      return invalid_type(describe_found(*attached), "unit");
    }
  }
  out = static_cast<Enum>(index);
  return std::nullopt;
}

}  // namespace

std::string RecordName::description() const {
  if (variant.empty()) return "struct " + std::string(type);
  return "struct variant " + std::string(type) + "::" + std::string(variant);
}

std::string RecordName::length_expectation(std::size_t members) const {
  return description() + " with " + std::to_string(members) +
         (members == 1 ? " element" : " elements");
}

std::string sequence_length_expectation(std::size_t members) {
  return std::to_string(members) + (members == 1 ? " element in sequence" : " elements in sequence");
}

std::optional<DecodeError> content_read(const BufferedValue& value, Uuid& out) {
  const auto* text = value.as_string();
  if (text == nullptr) return invalid_type(describe_found(value), "a formatted UUID string");
  auto parsed = uuid_parse(*text);
  if (!parsed) return DecodeError{"UUID parsing failed: " + parsed.error(), std::nullopt};
  out = *parsed;
  return std::nullopt;
}

std::optional<DecodeError> content_read(const BufferedValue& value, JsonValue& out) {
  out = buffered_to_json_value(value);
  return std::nullopt;
}

std::optional<DecodeError> content_read(const BufferedValue& value,
                                        std::map<std::string, std::string>& out) {
  const auto* members = value.as_object();
  if (members == nullptr) return invalid_type(describe_found(value), "a map");
  out.clear();
  for (const auto& [name, member] : *members) {
    std::string text;
    if (auto error = content_read(member, text)) return error;
    out.insert_or_assign(name, std::move(text));
  }
  return std::nullopt;
}

std::optional<DecodeError> content_read(const BufferedValue& value, ErrorCode& out) {
  const auto* text = value.as_string();
  if (text == nullptr) return invalid_type(describe_found(value), "a string");
  auto code = error_code_parse(*text);
  if (!code) return DecodeError{code.error().display(), std::nullopt};
  out = *code;
  return std::nullopt;
}

std::optional<DecodeError> content_read(const BufferedValue& value, Blame& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"user_actionable", "environment",
                                                             "bug"};
  return read_unit_enum(value, out, kNames);
}

std::optional<DecodeError> content_read(const BufferedValue& value, FailureDirection& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"send", "receive"};
  return read_unit_enum(value, out, kNames);
}

std::optional<DecodeError> content_read(const BufferedValue& value, TransferState& out) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "Idle", "Offering", "WaitingForAccept", "KeyExchanging", "Transferring", "Paused",
      "Verifying", "Completed", "Failed", "Rejected", "Cancelled"};
  if (const auto* members = value.as_object(); members != nullptr && members->size() == 1 &&
                                               members->front().first == "Failed") {
    std::string message;
    if (auto error = content_read(members->front().second, message)) return error;
    out = TransferState::failed(std::move(message));
    return std::nullopt;
  }
  TransferState::Kind kind{};
  if (auto error = read_unit_enum(value, kind, kNames)) return error;
  if (kind == TransferState::Kind::Failed) return invalid_type("unit variant", "newtype variant");
  out = TransferState{kind, {}};
  return std::nullopt;
}

std::optional<DecodeError> content_read(const BufferedValue& value, FailurePhase& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"handshake", "awaiting_accept",
                                                             "transferring"};
  return read_unit_enum(value, out, kNames);
}

std::optional<DecodeError> content_read(const BufferedValue& value, std::string& out) {
  const auto* text = value.as_string();
  if (text == nullptr) return invalid_type(describe_found(value), "a string");
  out = *text;
  return std::nullopt;
}

std::optional<DecodeError> content_read(const BufferedValue& value, bool& out) {
  const auto* flag = value.as_bool();
  if (flag == nullptr) return invalid_type(describe_found(value), "a boolean");
  out = *flag;
  return std::nullopt;
}

std::optional<DecodeError> content_read(const BufferedValue& value, std::uint8_t& out) {
  return read_integer(value, out, "u8");
}

std::optional<DecodeError> content_read(const BufferedValue& value, std::uint32_t& out) {
  return read_integer(value, out, "u32");
}

std::optional<DecodeError> content_read(const BufferedValue& value, std::uint64_t& out) {
  return read_integer(value, out, "u64");
}

std::optional<DecodeError> content_read(const BufferedValue& value, std::int64_t& out) {
  return read_integer(value, out, "i64");
}

std::optional<DecodeError> content_read(const BufferedValue& value, std::filesystem::path& out) {
  std::string text;
  if (auto error = content_read(value, text)) return error;
  out = std::filesystem::path(std::move(text));
  return std::nullopt;
}

}  // namespace orb::proto
