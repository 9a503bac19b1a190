// Readers of buffered values: one member's value (text, boolean, integers of a
// fixed width, UUIDs, paths, JSON values, maps of texts, error codes, the unit
// enumerations), and, driven by their member tables, whole records and
// internally tagged enums. Failures carry no position; a reader of JSON text
// adds the place where it stood.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "orb/proto/buffered_value.h"
#include "orb/proto/decode_error.h"
#include "orb/proto/error_code.h"
#include "orb/proto/failure_record.h"
#include "orb/proto/json_value.h"
#include "orb/proto/record_fields.h"
#include "orb/proto/transfer_records.h"
#include "orb/proto/uuid.h"

namespace orb::proto {

// Each reads `value` into `out` and returns the failure, if any.
std::optional<DecodeError> content_read(const BufferedValue& value, std::string& out);
std::optional<DecodeError> content_read(const BufferedValue& value, bool& out);
std::optional<DecodeError> content_read(const BufferedValue& value, std::uint8_t& out);
std::optional<DecodeError> content_read(const BufferedValue& value, std::uint32_t& out);
std::optional<DecodeError> content_read(const BufferedValue& value, std::uint64_t& out);
std::optional<DecodeError> content_read(const BufferedValue& value, std::int64_t& out);
std::optional<DecodeError> content_read(const BufferedValue& value, std::filesystem::path& out);
std::optional<DecodeError> content_read(const BufferedValue& value, Uuid& out);
std::optional<DecodeError> content_read(const BufferedValue& value, JsonValue& out);
std::optional<DecodeError> content_read(const BufferedValue& value,
                                        std::map<std::string, std::string>& out);
std::optional<DecodeError> content_read(const BufferedValue& value, ErrorCode& out);
std::optional<DecodeError> content_read(const BufferedValue& value, Blame& out);
std::optional<DecodeError> content_read(const BufferedValue& value, FailureDirection& out);
std::optional<DecodeError> content_read(const BufferedValue& value, FailurePhase& out);
// A state's name, or {"Failed": message}.
std::optional<DecodeError> content_read(const BufferedValue& value, TransferState& out);

// Null gives none; anything else is read as T.
template <class T>
std::optional<DecodeError> content_read(const BufferedValue& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto error = content_read(value, inner)) return error;
  out = std::move(inner);
  return std::nullopt;
}

// A two-element array: the first, then the second.
template <class First, class Second>
std::optional<DecodeError> content_read(const BufferedValue& value, std::pair<First, Second>& out) {
  const auto* items = value.as_array();
  if (items == nullptr) return invalid_type(describe_found(value), "a tuple of size 2");
  if (items->size() != 2) return invalid_length(items->size(), "a tuple of size 2");
  if (auto error = content_read((*items)[0], out.first)) return error;
  return content_read((*items)[1], out.second);
}

// An array, each element read in order; the first failing element fails it.
template <class T>
std::optional<DecodeError> content_read(const BufferedValue& value, std::vector<T>& out) {
  const auto* items = value.as_array();
  if (items == nullptr) return invalid_type(describe_found(value), "a sequence");
  out.clear();
  // Reserve for the elements given, but never more than 1 MiB up front.
  out.reserve(std::min(items->size(), std::size_t{1 << 20} / sizeof(T)));
  for (const auto& item : *items) {
    T element{};
    if (auto error = content_read(item, element)) return error;
    out.push_back(std::move(element));
  }
  return std::nullopt;
}

// The names a record or variant shows in its failures.
struct RecordName {
  std::string_view type;     // "IpcDevice", "IpcRequest"
  std::string_view variant;  // empty for a plain record, else "PinJoin"

  // "struct IpcDevice" or "struct variant IpcRequest::PinJoin".
  std::string description() const;
  // The description and " with {n} elements" (" with 1 element").
  std::string length_expectation(std::size_t members) const;
};

// "{n} elements in sequence" ("1 element in sequence").
std::string sequence_length_expectation(std::size_t members);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(Record::members())>;
}

// Calls `action(field)` on the field at `index` of the record's table.
template <class Record, class Action>
void with_field(std::size_t index, Action&& action) {
  std::size_t position = 0;
  std::apply(
      [&](const auto&... fields) { ((position++ == index ? action(fields) : void()), ...); },
      Record::members());
}

// The index of the member called `name`, or field_count (the skip index).
template <class Record>
std::size_t field_index(std::string_view name) {
  std::size_t found = field_count<Record>();
  std::size_t position = 0;
  std::apply(
      [&](const auto&... fields) {
        ((found == field_count<Record>() && fields.name == name ? (found = position) : 0,
          ++position),
         ...);
      },
      Record::members());
  return found;
}

template <class Record>
std::optional<DecodeError> read_field(const BufferedValue& value, Record& record,
                                      std::size_t index) {
  std::optional<DecodeError> failure;
  with_field<Record>(index, [&](const auto& field) {
    failure = content_read(value, record.*(field.member));
  });
  return failure;
}

// After the members of an object: the first required member not met fails.
template <class Record, std::size_t kCount>
std::optional<DecodeError> first_missing_field(const std::bitset<kCount>& seen) {
  for (std::size_t index = 0; index < kCount; ++index) {
    if (seen[index]) continue;
    std::optional<DecodeError> missing;
    with_field<Record>(index, [&](const auto& field) {
      using Member = std::decay_t<decltype(std::declval<Record&>().*(field.member))>;
      if ((!IsOptional<Member>::value || field.required()) && !field.defaulted()) {
        missing = missing_field(field.name);
      }
    });
    if (missing) return missing;
  }
  return std::nullopt;
}

// Whether the array form may end before member `index` (the member then keeps
// its default).
template <class Record>
bool may_end_before(std::size_t index) {
  bool allowed = false;
  with_field<Record>(index, [&](const auto& field) { allowed = field.may_end_array(); });
  return allowed;
}

// The record's members from an object's members (names matched exactly,
// unknown names skipped, a repeated member refused before its value is read).
template <class Record>
std::optional<DecodeError> record_from_members(const BufferedValue::Object& members,
                                               Record& record) {
  constexpr std::size_t kCount = field_count<Record>();
  std::bitset<kCount> seen;
  for (const auto& [name, value] : members) {
    const std::size_t index = field_index<Record>(name);
    if (index == kCount) continue;
    if (seen[index]) return duplicate_field(name);
    seen[index] = true;
    if (auto failure = read_field(value, record, index)) return failure;
  }
  return first_missing_field<Record>(seen);
}

// The record's members from array elements in table order.
template <class Record>
std::optional<DecodeError> record_from_elements(std::span<const BufferedValue> elements,
                                                Record& record, const RecordName& name) {
  constexpr std::size_t kCount = field_count<Record>();
  for (std::size_t index = 0; index < kCount; ++index) {
    if (index >= elements.size()) {
      // A member that may be left off keeps its default; the first one that
      // may not names its position.
      if (may_end_before<Record>(index)) continue;
      return invalid_length(index, name.length_expectation(kCount));
    }
    if (auto failure = read_field(elements[index], record, index)) return failure;
  }
  if (elements.size() > kCount) {
    return invalid_length(elements.size(), sequence_length_expectation(kCount));
  }
  return std::nullopt;
}

template <class Record>
std::optional<DecodeError> record_from_content(const BufferedValue& value, Record& record,
                                               const RecordName& name) {
  if (const auto* members = value.as_object()) return record_from_members(*members, record);
  if (const auto* elements = value.as_array()) return record_from_elements(*elements, record, name);
  return invalid_type(describe_found(value), name.description());
}

template <RecordWithFields Record>
  requires(!TaggedEnum<Record>) && requires { Record::kRecordName; }
std::optional<DecodeError> content_read(const BufferedValue& value, Record& out) {
  return record_from_content(value, out, RecordName{Record::kRecordName, {}});
}

// The buffered members or elements of a tagged enum after its tag.
struct TaggedRest {
  const BufferedValue::Object* members = nullptr;  // object form (tag among them)
  std::span<const BufferedValue> elements;         // array form (after the tag)
};

// Reads the alternative at `index` of a tagged enum from the rest. An
// alternative without members accepts any object and an empty array only.
template <class Variant>
std::optional<DecodeError> tagged_alternative_from_rest(std::size_t index, const TaggedRest& rest,
                                                        Variant& out) {
  std::optional<DecodeError> failure;
  [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    ((kIndex == index ? (void)([&] {
       using Alternative = std::variant_alternative_t<kIndex, Variant>;
       Alternative alternative{};
       if constexpr (field_count<Alternative>() == 0) {
         if (rest.members == nullptr && !rest.elements.empty()) {
           failure = invalid_length(rest.elements.size(), sequence_length_expectation(0));
         }
       } else {
         const RecordName name{TaggedEnumTraits<Variant>::kTypeName, Alternative::kVariantName};
         failure = rest.members != nullptr ? record_from_members(*rest.members, alternative)
                                           : record_from_elements(rest.elements, alternative, name);
       }
       if (!failure) out.template emplace<kIndex>(std::move(alternative));
     }())
                      : void()),
     ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return failure;
}

// The wire names of a tagged enum's alternatives, in declaration order.
template <class Variant>
constexpr auto tagged_enum_names() {
  return [&]<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    return std::array<std::string_view, sizeof...(kIndex)>{
        std::variant_alternative_t<kIndex, Variant>::kTag...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// The index of the alternative a tag names: a string matched exactly; where
// `integer_tags` allows, a non-negative integer taken as the index.
template <class Variant>
tl::expected<std::size_t, DecodeError> tagged_enum_index(const BufferedValue& tag,
                                                        bool integer_tags) {
  static constexpr auto kNames = tagged_enum_names<Variant>();
  if (const auto* name = tag.as_string()) {
    for (std::size_t index = 0; index < kNames.size(); ++index) {
      if (kNames[index] == *name) return index;
    }
    return tl::make_unexpected(unknown_variant(*name, std::span(kNames)));
  }
  if (const auto* number = tag.as_uint(); number != nullptr && integer_tags) {
    if (*number < kNames.size()) return static_cast<std::size_t>(*number);
    return tl::make_unexpected(invalid_value("integer `" + std::to_string(*number) + "`",
                                             "variant index 0 <= i < " +
                                                 std::to_string(kNames.size())));
  }
  return tl::make_unexpected(invalid_type(describe_found(tag), "variant identifier"));
}

// An internally tagged enum from a buffered value: the tag found wherever it
// stands among an object's members (or first in an array), then the
// alternative's members from the rest.
template <class Variant>
std::optional<DecodeError> tagged_from_content(const BufferedValue& value, Variant& out,
                                               bool integer_tags) {
  using Traits = TaggedEnumTraits<Variant>;
  if (const auto* members = value.as_object()) {
    std::optional<std::size_t> index;
    for (const auto& [name, member] : *members) {
      if (name != Traits::kTagMember) continue;
      if (index) return duplicate_field(Traits::kTagMember);
      auto found = tagged_enum_index<Variant>(member, integer_tags);
      if (!found) return found.error();
      index = *found;
    }
    if (!index) return missing_field(Traits::kTagMember);
    return tagged_alternative_from_rest(*index, TaggedRest{members, {}}, out);
  }
  if (const auto* elements = value.as_array()) {
    if (elements->empty()) return missing_field(Traits::kTagMember);
    auto found = tagged_enum_index<Variant>(elements->front(), integer_tags);
    if (!found) return found.error();
    return tagged_alternative_from_rest(
        *found, TaggedRest{nullptr, std::span(*elements).subspan(1)}, out);
  }
  return invalid_type(describe_found(value),
                      "internally tagged enum " + std::string(Traits::kTypeName));
}

// Tagged enums nested in records (attempt methods and outcomes, actions) take
// integer tags as well.
template <class Variant>
  requires TaggedEnum<Variant>
std::optional<DecodeError> content_read(const BufferedValue& value, Variant& out) {
  return tagged_from_content(value, out, true);
}

}  // namespace orb::proto
