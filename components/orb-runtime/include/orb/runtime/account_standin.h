// Stand-in for the account service client until the account layer (and its HTTP
// client) is built; that work replaces this file and its source. The interface is the
// client's: a base URL and the requests the runtime core makes. This build has no HTTP
// client, so every request fails with AccountError Http before anything is sent: a
// stored session's refresh is then a transient failure (the session is kept), and no
// registration or contact list ever arrives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/uuid.h"

namespace orb::runtime {

// The account service endpoint built in; nothing resolves under it.
inline constexpr std::string_view kBuiltInServerUrl = "https://api.veltrino.invalid";
inline constexpr std::string_view kServerUrlEnv = "VELTRINO_SERVER_URL";

// The cause every request fails with in this build.
inline constexpr std::string_view kAccountClientUnavailableText =
    "the account service client is not available in this build";

struct AccountError {
  enum class Kind : std::uint8_t { Http, Server };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Server only
  std::string message;       // Http: the cause; Server: the service's message

  static AccountError http(std::string cause) { return {Kind::Http, 0, std::move(cause)}; }
  static AccountError server(std::uint16_t status, std::string message) {
    return {Kind::Server, status, std::move(message)};
  }
  // "HTTP error: {cause}", "server error ({status}): {message}".
  std::string display() const;
  // A Server error with status 401 or 403: the service rejected the credentials.
  bool is_rejection() const { return kind == Kind::Server && (status == 401 || status == 403); }
  bool operator==(const AccountError&) const = default;
};

class AccountClient {
 public:
  explicit AccountClient(std::string base_url) : base_url_(std::move(base_url)) {}
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
};

struct ContactInfo {
  proto::Uuid contact_user_id;
  std::string email;
  bool auto_trust = false;
};

// What the start registers this device with.
struct DeviceRegistration {
  std::string app;
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::string public_key;  // standard base64
};

// The failure every account request meets in this build: a transport failure with
// kAccountClientUnavailableText.
AccountError account_client_unavailable();

// Any other request the service makes of the account service, until the account layer
// brings the real ones: it fails with account_client_unavailable().
template <class T>
boost::asio::awaitable<tl::expected<T, AccountError>> account_request_unavailable(
    const AccountClient&) {
  co_return tl::unexpected(account_client_unavailable());
}

// POST /auth/refresh {refresh_token}.
boost::asio::awaitable<tl::expected<TokenResponse, AccountError>> account_refresh_tokens(
    AccountClient client, std::string refresh_token);

// POST /auth/devices with the bearer token.
boost::asio::awaitable<tl::expected<void, AccountError>> account_register_device(
    AccountClient client, std::string access_token, DeviceRegistration registration);

// GET /contacts with the bearer token.
boost::asio::awaitable<tl::expected<std::vector<ContactInfo>, AccountError>> account_list_contacts(
    AccountClient client, std::string access_token);

}  // namespace orb::runtime
