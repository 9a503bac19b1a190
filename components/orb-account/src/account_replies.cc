/*
 * Writes request bodies from values that are already JSON text, joining them without further
 * escaping, so plain text has to pass through json_text first; in the other direction it decodes a
 * failure body and falls back to a fixed message.
 */
#include "account_replies.h"

#include <algorithm>

#include "orb/proto/account_records.h"
#include "orb/proto/json_writer.h"

namespace orb::account {
namespace {

constexpr std::string_view kUnknownError = "unknown error";

}  // namespace

std::string json_text(std::string_view text) {
  std::string out;
  proto::json_append_string(out, text);
  return out;
}

std::string json_body(std::vector<BodyMember> members) {
  std::sort(members.begin(), members.end(),
            [](const BodyMember& a, const BodyMember& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // More than the opening brace means a member came before, so a comma is due; no members give
    // "{}".
    if (out.size() > 1) out += ',';
    proto::json_append_string(out, name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string error_body_message(std::string_view body) {
  auto decoded = proto::error_body_from_body(body);
  // A message that is present but empty is kept as it is.
  if (!decoded || !decoded->message) return std::string(kUnknownError);
  return std::move(*decoded->message);
}

AccountError account_failure(unsigned status, std::string_view body) {
  return AccountError::server(static_cast<std::uint16_t>(status), error_body_message(body));
}

}  // namespace orb::account
