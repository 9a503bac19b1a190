// Buffered values: the {found} descriptions of the invalid-type failures and
// the conversions to and from JSON value trees.
#include "orb/proto/buffered_value.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "orb/proto/json_writer.h"
#include "orb/proto/quoted_text.h"

namespace orb::proto {
namespace {

template <class Value>
std::string describe(const typename Value::Storage& storage) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool value) const {
      return value ? "boolean `true`" : "boolean `false`";
    }
    std::string operator()(std::uint64_t value) const {
      return "integer `" + std::to_string(value) + "`";
    }
    std::string operator()(std::int64_t value) const {
      return "integer `" + std::to_string(value) + "`";
    }
    std::string operator()(double value) const {
      return "floating point `" + float_display_text(value) + "`";
    }
    std::string operator()(const std::string& text) const {
      std::string out = "string ";
      append_quoted_text(out, text);
      return out;
    }
    std::string operator()(const typename Value::Array&) const { return "sequence"; }
    std::string operator()(const typename Value::Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, storage);
}

// Copies from a const value, moves texts out of a value the caller gives up.
template <bool kMove>
JsonValue to_json(std::conditional_t<kMove, BufferedValue&, const BufferedValue&> value) {
  auto& storage = value.storage();
  switch (value.kind()) {
    case BufferedValue::Kind::kNull:
      return JsonValue(nullptr);
    case BufferedValue::Kind::kBool:
      return JsonValue(std::get<bool>(storage));
    case BufferedValue::Kind::kUint:
      return JsonValue(std::get<std::uint64_t>(storage));
    case BufferedValue::Kind::kInt:
      return JsonValue(std::get<std::int64_t>(storage));
    case BufferedValue::Kind::kDouble:
      return JsonValue(std::get<double>(storage));
    case BufferedValue::Kind::kString:
      if constexpr (kMove) {
        return JsonValue(std::move(std::get<std::string>(storage)));
      } else {
        return JsonValue(std::get<std::string>(storage));
      }
    case BufferedValue::Kind::kArray: {
      auto& source = std::get<BufferedValue::Array>(storage);
      JsonValue::Array items;
      items.reserve(source.size());
      for (auto& item : source)
        items.push_back(to_json<kMove>(item));
      return JsonValue(std::move(items));
    }
    case BufferedValue::Kind::kObject:
      break;
  }
  JsonValue::Object members;
  for (auto& member : std::get<BufferedValue::Object>(storage)) {
    if constexpr (kMove) {
      members.insert_or_assign(std::move(member.first), to_json<kMove>(member.second));
    } else {
      members.insert_or_assign(member.first, to_json<kMove>(member.second));
    }
  }
  return JsonValue(std::move(members));
}

BufferedValue from_json(const JsonValue& value) {
  struct Visitor {
    BufferedValue operator()(std::nullptr_t) const { return BufferedValue(nullptr); }
    BufferedValue operator()(bool flag) const { return BufferedValue(flag); }
    BufferedValue operator()(std::uint64_t number) const { return BufferedValue(number); }
    BufferedValue operator()(std::int64_t number) const { return BufferedValue(number); }
    BufferedValue operator()(double number) const { return BufferedValue(number); }
    BufferedValue operator()(const std::string& text) const { return BufferedValue(text); }
    BufferedValue operator()(const JsonValue::Array& source) const {
      BufferedValue::Array items;
      items.reserve(source.size());
      for (const auto& item : source)
        items.push_back(from_json(item));
      return BufferedValue(std::move(items));
    }
    BufferedValue operator()(const JsonValue::Object& source) const {
      BufferedValue::Object members;
      members.reserve(source.size());
      for (const auto& [name, member] : source)
        members.emplace_back(name, from_json(member));
      return BufferedValue(std::move(members));
    }
  };
  return std::visit(Visitor{}, value.storage());
}

}  // namespace

BufferedValue::BufferedValue(std::int64_t value) {
  if (value >= 0) {
    storage_ = static_cast<std::uint64_t>(value);
  } else {
    storage_ = value;
  }
}

std::string describe_found(const BufferedValue& value) {
  return describe<BufferedValue>(value.storage());
}

std::string describe_found(const JsonValue& value) {
  return describe<JsonValue>(value.storage());
}

JsonValue buffered_to_json_value(const BufferedValue& value) {
  return to_json<false>(value);
}

JsonValue buffered_to_json_value(BufferedValue&& value) {
  return to_json<true>(value);
}

BufferedValue buffered_from_json_value(const JsonValue& value) {
  return from_json(value);
}

std::string float_display_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  json_append_float(out, value);
  return out;
}

}  // namespace orb::proto
