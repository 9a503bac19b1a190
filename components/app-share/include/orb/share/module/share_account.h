// What the share module asks of the account service about the owners of devices: the
// signed-in session's access token, the owner of a key a peer has proven
// (POST "/auth/devices/resolve-owner") and the owner of a device id
// (GET "/auth/devices/{id}"). Trust resolution and the contact suggestion go
// through this interface only, so they hold no HTTP client of their own.
//
// An owner lookup answers an owner, no owner (404, or an owner body whose "user_id" is
// null) or an account error (the request failed, another error status, an unreadable
// body).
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

// The owner lookup's answer from the account client's: 404 is no owner, as is an owner
// body with a null "user_id"; every other failure stays an error.
OwnerLookup owner_lookup_from(tl::expected<account::DeviceOwnerBody, account::AccountError> reply);

}  // namespace orb::share
