// The pure halves of an account request: the JSON bodies the client sends and the
// error it makes of a reply outside 200 to 299. No I/O here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orb/account/account_client.h"

namespace orb::account {

// One member of a request body: its name and its value as JSON text.
using BodyMember = std::pair<std::string_view, std::string>;

// `text` as a JSON string.
std::string json_text(std::string_view text);

// A compact JSON object of `members`, written in ascending byte order of their names.
std::string json_body(std::vector<BodyMember> members);

// The "message" (or "error") text of an error body; "unknown error" when the body does
// not decode as an error body or its message is none.
std::string error_body_message(std::string_view body);

// Server with the status and error_body_message(body).
AccountError account_failure(unsigned status, std::string_view body);

}  // namespace orb::account
