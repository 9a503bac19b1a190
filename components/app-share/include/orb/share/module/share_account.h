// What the share module asks of the account service about the owners of devices: the
// signed-in session's access token, the owner of a key a peer has proven
// (POST "/auth/devices/resolve-owner") and the owner of a device id
// (GET "/auth/devices/{id}/owner"). Trust resolution and the contact suggestion go
// through this interface only, so they hold no HTTP client of their own.
//
// An owner lookup answers an owner, no owner (404, or a body whose "user_id" is null)
// or an account error (the request failed, another error status, an unreadable body).
// The runtime's account gives a token only while someone is signed in and sends its
// lookups through the runtime's account client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/proto/uuid.h"
#include "orb/account/account_client.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

using OwnerLookup = tl::expected<std::optional<proto::Uuid>, account::AccountError>;

inline constexpr std::string_view kResolveOwnerPath = "/auth/devices/resolve-owner";

class ShareAccount {
 public:
  virtual ~ShareAccount() = default;
  // The signed-in session's access token (refreshed when it is about to expire); none
  // when no one is signed in or the refresh failed.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() = 0;
  virtual boost::asio::awaitable<OwnerLookup> resolve_owner(std::string access_token,
                                                            mesh::PeerKey public_key) = 0;
  virtual boost::asio::awaitable<OwnerLookup> device_owner(std::string access_token,
                                                           proto::Uuid device_id) = 0;
};

// The account of the runtime `runtime` yields when asked: its session refresh for the
// token, its account client for the lookups. Without a runtime there is no token.
std::shared_ptr<ShareAccount> share_runtime_account(
    std::function<std::shared_ptr<runtime::Runtime>()> runtime);

// {"public_key": the key in standard base64 with padding}.
std::string resolve_owner_request_body(const mesh::PeerKey& public_key);

// "{base_url}/auth/devices/{device id}/owner".
std::string device_owner_url(std::string_view base_url, const proto::Uuid& device_id);

// An owner lookup's answer: 404 is no owner; another status outside 200 to 299 is the
// server error with the body's text; a success body {"user_id": UUID text or null}
// gives that owner or none, anything else an error.
OwnerLookup owner_lookup_from_answer(std::uint16_t status, std::string_view body);

}  // namespace orb::share
