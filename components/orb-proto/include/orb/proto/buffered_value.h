// The untyped form a member's JSON value takes between reading the text and
// handing it to the reader of its type. Unlike a JsonValue tree, an object
// keeps its members as they stood, in document order and with a name given
// twice kept twice, so that the typed reader can still find the duplicate and
// fail on it. Nothing here fails: the describers and conversions accept every
// value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orb/proto/json_value.h"

namespace orb::proto {

class BufferedValue {
 public:
  using Array = std::vector<BufferedValue>;
  using Member = std::pair<std::string, BufferedValue>;
  using Object = std::vector<Member>;
  // Non-negative integers are held unsigned and negative ones signed (the
  // signed constructor sorts them), so each number has one form only.
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;
  // In the order of Storage: kind() is the index of the held alternative.
  enum class Kind { kNull, kBool, kUint, kInt, kDouble, kString, kArray, kObject };

  BufferedValue() : storage_(nullptr) {}
  BufferedValue(std::nullptr_t) : storage_(nullptr) {}
  BufferedValue(bool value) : storage_(value) {}
  BufferedValue(int value) : BufferedValue(static_cast<std::int64_t>(value)) {}
  BufferedValue(unsigned value) : storage_(static_cast<std::uint64_t>(value)) {}
  BufferedValue(std::uint64_t value) : storage_(value) {}
  BufferedValue(std::int64_t value);
  BufferedValue(double value) : storage_(value) {}
  BufferedValue(std::string value) : storage_(std::move(value)) {}
  BufferedValue(std::string_view value) : storage_(std::string(value)) {}
  BufferedValue(const char* value) : storage_(std::string(value)) {}
  BufferedValue(Array value) : storage_(std::move(value)) {}
  BufferedValue(Object value) : storage_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&storage_); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&storage_); }
  const double* as_double() const { return std::get_if<double>(&storage_); }
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  std::string* as_string() { return std::get_if<std::string>(&storage_); }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  Array* as_array() { return std::get_if<Array>(&storage_); }
  const Object* as_object() const { return std::get_if<Object>(&storage_); }
  Object* as_object() { return std::get_if<Object>(&storage_); }

  const Storage& storage() const { return storage_; }
  Storage& storage() { return storage_; }

  friend bool operator==(const BufferedValue&, const BufferedValue&) = default;

 private:
  Storage storage_;
};

// The {found} part of the invalid-type and invalid-value failures:
// "null", "boolean `true`", "integer `5`", "integer `-1`", "floating point `7.0`",
// `string "a\"b"` (the text as a JSON string literal), "sequence", "map".
std::string describe_found(const BufferedValue& value);
std::string describe_found(const JsonValue& value);

// A float as the failures show it: as the JSON writer writes it (1.0, 0.1,
// 1e100); "NaN", "inf" and "-inf", which have no JSON form.
std::string float_display_text(double value);

// Objects become maps ordered by name; of a name given twice the later value
// wins. The rvalue form moves the texts instead of copying them.
JsonValue buffered_to_json_value(const BufferedValue& value);
JsonValue buffered_to_json_value(BufferedValue&& value);
BufferedValue buffered_from_json_value(const JsonValue& value);

}  // namespace orb::proto
