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

}  // namespace orb::proto
