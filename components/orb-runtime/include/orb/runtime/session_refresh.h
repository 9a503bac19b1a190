// The runtime's account-session operations: refreshing the session's tokens before
// every account request made on a client's behalf, the clean-up after the account
// service rejected a refresh, the refresh followed by a signaling reconnect, and the
// contacts-cache refresh. A refresh without a stored session sends nothing and answers
// "sign-in required"; a rejection (401, 403) signs the device out; any other failure
// keeps the session and is answered as a plain error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/identity/account_session.h"
#include "orb/proto/ipc_response.h"

namespace orb::runtime {

class Runtime;

// An access token is reused while it is good for more than this long.
inline constexpr std::uint64_t kAccessTokenMarginSeconds = 60;

// The "exp" of an access token read as a JSON Web Token, never verified: three
// "."-separated segments, the second base64url without padding holding a JSON object
// whose "exp" is an integer from 0 to 2^64-1. None for anything else.
std::optional<std::uint64_t> access_token_expiry(std::string_view token);

// The current access token while access_token_expiry says it is good for more than
// kAccessTokenMarginSeconds on the runtime's wall clock; otherwise a refreshed one, or
// the reply to hand to the client unchanged: "sign-in
// required" (no session), "session expired, sign in again" with its failure record
// (rejected; the session is cleared and session_rejected_cleanup spawned), or "could not
// refresh session: {error}" (any other failure; the session is kept). The session lock
// is held across the refresh request, so callers take turns and one refresh serves all
// who waited behind it.
boost::asio::awaitable<tl::expected<std::string, proto::IpcResponse>> refresh_session_tokens(
    std::shared_ptr<Runtime> runtime);

// After a rejected refresh: empties the contacts cache, clears every own-device flag,
// sends device_found for every listed device and spawns the one-shot signaling
// reconnect without a token, handing it this task's runtime reference.
boost::asio::awaitable<void> session_rejected_cleanup(std::shared_ptr<Runtime> runtime);

// refresh_session_tokens, then the explicit signaling reconnect with the new token (or
// none when the refresh failed). Reports nothing back.
boost::asio::awaitable<void> refresh_then_reconnect(std::shared_ptr<Runtime> runtime);

// refresh_session_tokens, then the contact list; replaces the contacts cache wholesale
// on success, logs "failed to refresh contacts cache" otherwise.
boost::asio::awaitable<void> refresh_contacts_cache(std::shared_ptr<Runtime> runtime);

// Replaces the two tokens of the in-memory session; the caller holds the session lock.
void session_set_tokens_in_memory(identity::AuthTokens& session, std::string access_token,
                                  std::string refresh_token);

}  // namespace orb::runtime
