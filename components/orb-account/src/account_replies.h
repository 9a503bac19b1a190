// The pure halves of an account request: the JSON bodies the client sends and the
// error it makes of a reply outside 200 to 299. No I/O here.
#pragma once

#include <string>
#include <string_view>

#include "orb/account/account_client.h"

namespace orb::account {

// {"refresh_token":...}
std::string refresh_request_body(std::string_view refresh_token);
// {"app":...,"device_id":...,"display_name":...,"platform":...,"public_key":...}
std::string register_device_request_body(const DeviceRegistration& registration);

// The "message" (or "error") text of an error body; "unknown error" when the body is no
// such object, holds neither, holds null, holds both or holds something other than text.
std::string error_body_message(std::string_view body);

// Server with the status and error_body_message(body).
AccountError account_failure(unsigned status, std::string_view body);

}  // namespace orb::account
