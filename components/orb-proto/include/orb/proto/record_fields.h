// Member tables of the protocol's records. Each record lists its members once,
// in declaration order, through a static `members()`; the JSON writers (and the
// value-tree builders) walk that table, so a record's wire form is defined in
// one place. Tagged enums are std::variant aliases whose alternatives carry
// their wire tag (`kTag`) and declaration name (`kVariantName`); the variant as
// a whole names its tag member and type through `TaggedEnumTraits`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <variant>

namespace orb::proto {

// How a member departs from "always written, required on reading".
enum FieldFlags : unsigned {
  kFieldPlain = 0,
  // Left out of the output when the optional member is absent, instead of
  // being written as null.
  kFieldOmitWhenAbsent = 1u << 0,
  // On reading, an absent member takes the record's default value instead of
  // failing (null still goes to the member's reader).
  kFieldDefaulted = 1u << 1,
  // In the array form the array may end before this member; it then takes the
  // default (or none, for an optional member).
  kFieldMayEndArray = 1u << 2,
  // An optional member that must still be given, null meaning none.
  kFieldRequired = 1u << 3,
};

template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::*member;
  unsigned flags = kFieldPlain;

  constexpr bool omit_when_absent() const { return (flags & kFieldOmitWhenAbsent) != 0; }
  constexpr bool defaulted() const { return (flags & kFieldDefaulted) != 0; }
  constexpr bool may_end_array() const { return (flags & kFieldMayEndArray) != 0; }
  constexpr bool required() const { return (flags & kFieldRequired) != 0; }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member,
                                      unsigned flags = kFieldPlain) {
  return Field<Record, Member>{name, member, flags};
}

template <class Record, class Member>
constexpr Field<Record, Member> field_omitted_when_absent(std::string_view name,
                                                          Member Record::*member) {
  return Field<Record, Member>{name, member, kFieldOmitWhenAbsent};
}

template <class T>
concept RecordWithFields = requires { T::members(); };

template <class Variant>
struct TaggedEnumTraits;  // kTagMember ("cmd" or "type"), kTypeName ("IpcRequest")

template <class T>
concept TaggedEnum = requires {
  TaggedEnumTraits<T>::kTagMember;
  TaggedEnumTraits<T>::kTypeName;
};

// A text usable as a template argument, for the names of unit variants.
template <std::size_t Size>
struct FixedText {
  char text[Size];
  constexpr FixedText(const char (&literal)[Size]) { std::copy_n(literal, Size, text); }
  constexpr std::string_view view() const { return {text, Size - 1}; }
};

// An enum alternative without members: the tag alone on the wire.
template <FixedText Tag, FixedText Name>
struct UnitVariant {
  static constexpr std::string_view kTag = Tag.view();
  static constexpr std::string_view kVariantName = Name.view();
  static constexpr auto members() { return std::tuple{}; }
  bool operator==(const UnitVariant&) const = default;
};

}  // namespace orb::proto
