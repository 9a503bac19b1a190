// The records of the account service's answers (the user's devices and
// contacts, refreshed tokens), read straight from the HTTP body text with the protocol's
// decoding rules; failures carry the text position.
#pragma once

#include <string>
#include <vector>

#include "orb/proto/decode_error.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/record_fields.h"
#include "orb/proto/uuid.h"

namespace orb::proto {

struct ServerDeviceInfo {
  static constexpr std::string_view kRecordName = "ServerDeviceInfo";
  Uuid id;
  std::string display_name;
  std::string platform;
  std::string public_key;
  std::string app;
  static constexpr auto members() {
    return std::tuple{field("id", &ServerDeviceInfo::id),
                      field("display_name", &ServerDeviceInfo::display_name),
                      field("platform", &ServerDeviceInfo::platform),
                      field("public_key", &ServerDeviceInfo::public_key),
                      field("app", &ServerDeviceInfo::app)};
  }
  bool operator==(const ServerDeviceInfo&) const = default;
};

struct ContactInfo {
  static constexpr std::string_view kRecordName = "ContactInfo";
  Uuid contact_user_id;
  std::string email;
  bool auto_trust = false;
  static constexpr auto members() {
    return std::tuple{field("contact_user_id", &ContactInfo::contact_user_id),
                      field("email", &ContactInfo::email),
                      field("auto_trust", &ContactInfo::auto_trust)};
  }
  bool operator==(const ContactInfo&) const = default;
};

struct TokenResponse {
  static constexpr std::string_view kRecordName = "TokenResponse";
  std::string access_token;
  std::string refresh_token;
  static constexpr auto members() {
    return std::tuple{field("access_token", &TokenResponse::access_token),
                      field("refresh_token", &TokenResponse::refresh_token)};
  }
  bool operator==(const TokenResponse&) const = default;
};

struct ContactListResponse {
  static constexpr std::string_view kRecordName = "ContactListResponse";
  std::vector<ContactInfo> contacts;
  static constexpr auto members() {
    return std::tuple{field("contacts", &ContactListResponse::contacts)};
  }
  bool operator==(const ContactListResponse&) const = default;
};

// One record, the reader standing before it.
Decoded<ServerDeviceInfo> account_device_json_read(JsonReader& reader);
Decoded<ContactInfo> contact_info_json_read(JsonReader& reader);

// A JSON array of them; on success the reader stands after the "]".
Decoded<std::vector<ServerDeviceInfo>> account_device_list_json_read(JsonReader& reader);
Decoded<std::vector<ContactInfo>> contact_info_list_json_read(JsonReader& reader);

// A whole reply body holding the record and nothing but whitespace around it.
Decoded<TokenResponse> token_response_from_body(std::string_view body);
Decoded<ContactListResponse> contact_list_response_from_body(std::string_view body);

}  // namespace orb::proto
