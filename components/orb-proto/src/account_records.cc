#include "orb/proto/account_records.h"

#include "orb/proto/record_reader.h"

namespace orb::proto {
namespace {

template <class Record>
Decoded<std::vector<Record>> record_list_from_text(JsonReader& reader) {
  auto start = reader.peek_value_start();
  if (!start) return tl::make_unexpected(start.error());
  if (*start != '[') return tl::make_unexpected(reader.invalid_type_here("a sequence"));
  if (auto opened = reader.begin_array(); !opened) return tl::make_unexpected(opened.error());
  std::vector<Record> records;
  while (true) {
    auto more = reader.next_element();
    if (!more) return tl::make_unexpected(more.error());
    if (!*more) return records;
    auto record = record_from_text<Record>(reader);
    if (!record) return tl::make_unexpected(record.error());
    records.push_back(std::move(*record));
  }
}

// The one member of an error body: null gives none, a string the text.
std::optional<DecodeError> error_message_read(JsonReader& reader, ErrorBody& record) {
  auto value = reader.read_buffered();
  if (!value) return value.error();
  if (auto failure = content_read(*value, record.message)) {
    return reader.error_here(std::move(*failure));
  }
  return std::nullopt;
}

Decoded<ErrorBody> error_body_from_text(JsonReader& reader) {
  const RecordName name{ErrorBody::kRecordName, {}};
  ErrorBody record;
  auto start = reader.peek_value_start();
  if (!start) return tl::make_unexpected(start.error());
  if (*start == '[') {
    if (auto opened = reader.begin_array(); !opened) return tl::make_unexpected(opened.error());
    auto more = reader.next_element();
    if (!more) return tl::make_unexpected(more.error());
    if (!*more) {
      return tl::make_unexpected(reader.error_here(invalid_length(0, name.length_expectation(1))));
    }
    if (auto failure = error_message_read(reader, record)) return tl::make_unexpected(*failure);
    if (auto closed = reader.end_array(); !closed) return tl::make_unexpected(closed.error());
    return record;
  }
  if (auto opened = reader.begin_object(name.description()); !opened) {
    return tl::make_unexpected(opened.error());
  }
  bool seen = false;
  while (true) {
    auto key = reader.next_key_view();
    if (!key) return tl::make_unexpected(key.error());
    if (!key->has_value()) break;
    if (**key != "message" && **key != "error") {
      if (auto skipped = reader.skip_value(); !skipped) return tl::make_unexpected(skipped.error());
      continue;
    }
    // Both names fill the one member, so the second of them is a duplicate.
    if (seen) return tl::make_unexpected(reader.error_here(duplicate_field("message")));
    seen = true;
    if (auto failure = error_message_read(reader, record)) return tl::make_unexpected(*failure);
  }
  return record;
}

}  // namespace

Decoded<ServerDeviceInfo> account_device_json_read(JsonReader& reader) {
  return record_from_text<ServerDeviceInfo>(reader);
}

Decoded<ContactInfo> contact_info_json_read(JsonReader& reader) {
  return record_from_text<ContactInfo>(reader);
}

Decoded<std::vector<ServerDeviceInfo>> account_device_list_json_read(JsonReader& reader) {
  return record_list_from_text<ServerDeviceInfo>(reader);
}

Decoded<std::vector<ContactInfo>> contact_info_list_json_read(JsonReader& reader) {
  return record_list_from_text<ContactInfo>(reader);
}

Decoded<TokenResponse> token_response_from_body(std::string_view body) {
  return record_from_whole_text<TokenResponse>(body);
}

Decoded<ContactListResponse> contact_list_response_from_body(std::string_view body) {
  return record_from_whole_text<ContactListResponse>(body);
}

Decoded<AuthResponse> auth_response_from_body(std::string_view body) {
  return record_from_whole_text<AuthResponse>(body);
}

Decoded<ServerDeviceInfo> server_device_info_from_body(std::string_view body) {
  return record_from_whole_text<ServerDeviceInfo>(body);
}

Decoded<DeviceListResponse> device_list_response_from_body(std::string_view body) {
  return record_from_whole_text<DeviceListResponse>(body);
}

Decoded<DeviceOwnerBody> device_owner_body_from_body(std::string_view body) {
  return record_from_whole_text<DeviceOwnerBody>(body);
}

Decoded<ContactInfo> contact_info_from_body(std::string_view body) {
  return record_from_whole_text<ContactInfo>(body);
}

Decoded<SearchResult> search_result_from_body(std::string_view body) {
  return record_from_whole_text<SearchResult>(body);
}

Decoded<DiagUploadResponse> diag_upload_response_from_body(std::string_view body) {
  return record_from_whole_text<DiagUploadResponse>(body);
}

Decoded<ErrorBody> error_body_from_body(std::string_view body) {
  JsonReader reader(body);
  auto record = error_body_from_text(reader);
  if (!record) return record;
  if (auto finished = reader.finish(); !finished) return tl::make_unexpected(finished.error());
  return record;
}

}  // namespace orb::proto
