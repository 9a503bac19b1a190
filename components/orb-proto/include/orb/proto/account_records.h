// The records of the account service's answers (sign-in, the user's devices and
// contacts, refreshed tokens, owners, searches, diagnostic uploads and the error body of
// a failure), read straight from the HTTP body text with the protocol's decoding rules;
// failures carry the text position.
#pragma once

#include <optional>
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

struct AuthResponse {
  static constexpr std::string_view kRecordName = "AuthResponse";
  std::string access_token;
  std::string refresh_token;
  Uuid user_id;
  static constexpr auto members() {
    return std::tuple{field("access_token", &AuthResponse::access_token),
                      field("refresh_token", &AuthResponse::refresh_token),
                      field("user_id", &AuthResponse::user_id)};
  }
  bool operator==(const AuthResponse&) const = default;
};

struct DeviceListResponse {
  static constexpr std::string_view kRecordName = "DeviceListResponse";
  std::vector<ServerDeviceInfo> devices;
  static constexpr auto members() {
    return std::tuple{field("devices", &DeviceListResponse::devices)};
  }
  bool operator==(const DeviceListResponse&) const = default;
};

// The owner of a device or of a key. The member must be given; null means the service
// knows no owner.
struct DeviceOwnerBody {
  static constexpr std::string_view kRecordName = "DeviceOwnerBody";
  std::optional<Uuid> user_id;
  static constexpr auto members() {
    return std::tuple{field("user_id", &DeviceOwnerBody::user_id, kFieldRequired)};
  }
  bool operator==(const DeviceOwnerBody&) const = default;
};

struct SearchResult {
  static constexpr std::string_view kRecordName = "SearchResult";
  Uuid user_id;
  std::string email;
  static constexpr auto members() {
    return std::tuple{field("user_id", &SearchResult::user_id),
                      field("email", &SearchResult::email)};
  }
  bool operator==(const SearchResult&) const = default;
};

struct DiagUploadResponse {
  static constexpr std::string_view kRecordName = "DiagUploadResponse";
  std::string report_id;
  static constexpr auto members() {
    return std::tuple{field("report_id", &DiagUploadResponse::report_id)};
  }
  bool operator==(const DiagUploadResponse&) const = default;
};

// The body of a failure reply. Its one member is named "message" or "error"; absent or
// null it is none, and giving both names is a duplicate.
struct ErrorBody {
  static constexpr std::string_view kRecordName = "ErrorBody";
  std::optional<std::string> message;
  bool operator==(const ErrorBody&) const = default;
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
Decoded<AuthResponse> auth_response_from_body(std::string_view body);
Decoded<ServerDeviceInfo> server_device_info_from_body(std::string_view body);
Decoded<DeviceListResponse> device_list_response_from_body(std::string_view body);
Decoded<DeviceOwnerBody> device_owner_body_from_body(std::string_view body);
Decoded<ContactInfo> contact_info_from_body(std::string_view body);
Decoded<SearchResult> search_result_from_body(std::string_view body);
Decoded<DiagUploadResponse> diag_upload_response_from_body(std::string_view body);
Decoded<ErrorBody> error_body_from_body(std::string_view body);

}  // namespace orb::proto
