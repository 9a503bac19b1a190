// Reads a record straight from JSON text through its member table, for the
// documents that are a record and nothing else (the lock owner, the health
// policy, the header of a clipboard item): an object with members by name or
// an array with the members in table order. Failures are found in document
// order and carry the position where the reader stood; an array with elements
// left over fails with "trailing characters".
#pragma once

#include <bitset>
#include <string_view>

#include "orb/proto/content_readers.h"
#include "orb/proto/json_reader.h"

namespace orb::proto {

template <class Record>
std::optional<DecodeError> record_member_from_text(JsonReader& reader, Record& record,
                                                   std::size_t index) {
  auto value = reader.read_buffered();
  if (!value) return value.error();
  if (auto failure = read_field(*value, record, index)) return reader.error_here(std::move(*failure));
  return std::nullopt;
}

template <class Record>
Decoded<Record> record_from_text(JsonReader& reader) {
  constexpr std::size_t kCount = field_count<Record>();
  const RecordName name{Record::kRecordName, {}};
  Record record{};
  auto start = reader.peek_value_start();
  if (!start) return tl::make_unexpected(start.error());

  if (*start == '[') {
    if (auto opened = reader.begin_array(); !opened) return tl::make_unexpected(opened.error());
    for (std::size_t index = 0; index < kCount; ++index) {
      auto more = reader.next_element();
      if (!more) return tl::make_unexpected(more.error());
      if (!*more) {
        return tl::make_unexpected(
            reader.error_here(invalid_length(index, name.length_expectation(kCount))));
      }
      if (auto failure = record_member_from_text(reader, record, index)) {
        return tl::make_unexpected(*failure);
      }
    }
    if (auto closed = reader.end_array(); !closed) return tl::make_unexpected(closed.error());
    return record;
  }

  if (auto opened = reader.begin_object(name.description()); !opened) {
    return tl::make_unexpected(opened.error());
  }
  std::bitset<kCount> seen;
  while (true) {
    auto key = reader.next_key_view();
    if (!key) return tl::make_unexpected(key.error());
    if (!key->has_value()) break;
    const std::size_t index = field_index<Record>(**key);
    if (index == kCount) {
      if (auto skipped = reader.skip_value(); !skipped) return tl::make_unexpected(skipped.error());
      continue;
    }
    if (seen[index]) return tl::make_unexpected(reader.error_here(duplicate_field(**key)));
    seen[index] = true;
    if (auto failure = record_member_from_text(reader, record, index)) {
      return tl::make_unexpected(*failure);
    }
  }
  if (auto missing = first_missing_field<Record>(seen)) {
    return tl::make_unexpected(reader.error_here(std::move(*missing)));
  }
  return record;
}

// One whole text holding the record and nothing but whitespace after it.
template <class Record>
Decoded<Record> record_from_whole_text(std::string_view text) {
  JsonReader reader(text);
  auto record = record_from_text<Record>(reader);
  if (!record) return record;
  if (auto finished = reader.finish(); !finished) return tl::make_unexpected(finished.error());
  return record;
}

}  // namespace orb::proto
