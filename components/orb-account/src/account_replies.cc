#include "account_replies.h"

#include <optional>

#include "orb/proto/content_readers.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_writer.h"

namespace orb::account {
namespace {

constexpr std::string_view kUnknownError = "unknown error";

void append_member(std::string& out, std::string_view name, std::string_view value) {
  out += out.size() == 1 ? "" : ",";
  proto::json_append_string(out, name);
  out += ':';
  proto::json_append_string(out, value);
}

// One value of the message member: none for null, the text for a string, else nothing.
std::optional<std::optional<std::string>> message_value(proto::JsonReader& reader) {
  auto value = reader.read_buffered();
  if (!value) return std::nullopt;
  std::optional<std::string> text;
  if (proto::content_read(*value, text)) return std::nullopt;
  return text;
}

// The object or one-element array form; both "message" and "error" fill the one member.
std::optional<std::optional<std::string>> error_body(std::string_view body) {
  proto::JsonReader reader(body);
  auto start = reader.peek_value_start();
  if (!start) return std::nullopt;
  std::optional<std::string> message;
  if (*start == '[') {
    if (!reader.begin_array() || !reader.next_element().value_or(false)) return std::nullopt;
    auto value = message_value(reader);
    if (!value) return std::nullopt;
    message = std::move(*value);
    if (!reader.end_array()) return std::nullopt;
  } else {
    if (!reader.begin_object("struct ErrorBody")) return std::nullopt;
    bool seen = false;
    while (true) {
      auto key = reader.next_key_view();
      if (!key) return std::nullopt;
      if (!key->has_value()) break;
      if (**key != "message" && **key != "error") {
        if (!reader.skip_value()) return std::nullopt;
        continue;
      }
      if (seen) return std::nullopt;  // a duplicate field
      seen = true;
      auto value = message_value(reader);
      if (!value) return std::nullopt;
      message = std::move(*value);
    }
  }
  if (!reader.finish()) return std::nullopt;
  return message;
}

}  // namespace

std::string refresh_request_body(std::string_view refresh_token) {
  std::string out = "{";
  append_member(out, "refresh_token", refresh_token);
  out += '}';
  return out;
}

std::string register_device_request_body(const DeviceRegistration& registration) {
  std::string out = "{";
  append_member(out, "app", registration.app);
  append_member(out, "device_id", registration.device_id);
  append_member(out, "display_name", registration.display_name);
  append_member(out, "platform", registration.platform);
  append_member(out, "public_key", registration.public_key);
  out += '}';
  return out;
}

std::string error_body_message(std::string_view body) {
  auto message = error_body(body);
  if (!message || !*message) return std::string(kUnknownError);
  return std::move(**message);
}

AccountError account_failure(unsigned status, std::string_view body) {
  return AccountError::server(static_cast<std::uint16_t>(status), error_body_message(body));
}

}  // namespace orb::account
