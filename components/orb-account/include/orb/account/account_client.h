// The service's client of the account service: HTTP with JSON bodies and bearer tokens,
// one asynchronous operation per request. Each request runs to its end on the runtime's
// blocking pool; the calling task waits without holding a worker thread. The client
// keeps no account state, never refreshes a token by itself and never repeats a request:
// a reply outside 200 to 299 is a Server error whatever its status, anything else that
// goes wrong (no connection, a time limit, a body that does not decode) an Http error.
//
// Bodies are compact JSON objects with their members in ascending byte order of their
// names. Sign-in, registration, sign-out, refresh and the diagnostic upload carry no
// bearer token; every other request does. A request whose reply is nothing leaves a
// success body unread.
//
// Tokens travel only in request headers and bodies. No error text, log line or debug
// form made here carries one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/http/http_request.h"
#include "orb/proto/account_records.h"
#include "orb/proto/uuid.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::account {

// The account service endpoint built in; nothing resolves under it.
inline constexpr std::string_view kBuiltInServerUrl = "https://api.veltrino.invalid";
inline constexpr std::string_view kServerUrlEnv = "VELTRINO_SERVER_URL";

// 10 s to connect, 30 s for the whole exchange, 120 s for a diagnostic upload.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kDiagUploadTimeout{120'000};

struct AccountLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds request = kRequestTimeout;
  std::chrono::milliseconds diag_upload = kDiagUploadTimeout;
};

struct AccountError {
  enum class Kind : std::uint8_t { Http, Server };
  Kind kind = Kind::Http;
  std::uint16_t status = 0;  // Server only
  std::string message;       // Http: the HTTP client's error; Server: the service's message

  static AccountError http(std::string cause) { return {Kind::Http, 0, std::move(cause)}; }
  static AccountError server(std::uint16_t status, std::string message) {
    return {Kind::Server, status, std::move(message)};
  }
  // "HTTP error: {cause}", "server error ({status}): {message}".
  std::string display() const;
  // `Http("...")`, `Server { status: 401, message: "..." }`.
  std::string debug() const;
  // A Server error with status 401 or 403: the service rejected the credentials.
  bool is_rejection() const { return kind == Kind::Server && (status == 401 || status == 403); }
  bool operator==(const AccountError&) const = default;
};

class AccountClient {
 public:
  // `base_url` loses its trailing "/" characters; it is not checked further (a bad one
  // fails every request with Http). `resolver` looks the host up on the pool.
  AccountClient(std::string base_url, std::shared_ptr<boost::asio::thread_pool> blocking_pool,
                http::Resolver resolver = http::system_resolve, AccountLimits limits = {});

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<boost::asio::thread_pool>& blocking_pool() const { return pool_; }
  const http::Resolver& resolver() const { return resolver_; }
  const AccountLimits& limits() const { return limits_; }
  // PEM certificates every request trusts besides the system's roots (a test CA).
  void set_extra_roots(std::vector<std::string> roots_pem) { extra_roots_pem_ = std::move(roots_pem); }
  const std::vector<std::string>& extra_roots_pem() const { return extra_roots_pem_; }

 private:
  std::string base_url_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
  http::Resolver resolver_;
  AccountLimits limits_;
  std::vector<std::string> extra_roots_pem_;
};

using AuthResponse = proto::AuthResponse;
using TokenResponse = proto::TokenResponse;
using ContactInfo = proto::ContactInfo;
using DeviceListResponse = proto::DeviceListResponse;
using DeviceOwnerBody = proto::DeviceOwnerBody;
using SearchResult = proto::SearchResult;
using DiagUploadResponse = proto::DiagUploadResponse;

// What the service registers this device with.
struct DeviceRegistration {
  std::string app;
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::string public_key;  // standard base64
};

template <class T>
using AccountResult = boost::asio::awaitable<tl::expected<T, AccountError>>;

// The application/x-www-form-urlencoded form of one value: a space becomes "+", ASCII
// letters, digits and "*-._" stay, every other byte is percent-encoded.
std::string form_urlencode(std::string_view value);

// POST /auth/login {device_id, email, password}.
AccountResult<AuthResponse> account_login(AccountClient client, std::string email,
                                          std::string password, proto::Uuid device_id);

// POST /auth/register {device_id, email, password}.
AccountResult<AuthResponse> account_register(AccountClient client, std::string email,
                                             std::string password, proto::Uuid device_id);

// POST /auth/logout {refresh_token}.
AccountResult<void> account_logout(AccountClient client, std::string refresh_token);

// POST /auth/refresh {refresh_token}.
boost::asio::awaitable<tl::expected<TokenResponse, AccountError>> account_refresh_tokens(
    AccountClient client, std::string refresh_token);

// POST /auth/devices {app, device_id, display_name, platform, public_key}, bearer token.
boost::asio::awaitable<tl::expected<void, AccountError>> account_register_device(
    AccountClient client, std::string access_token, DeviceRegistration registration);

// GET /contacts, bearer token; the "contacts" of the reply.
boost::asio::awaitable<tl::expected<std::vector<ContactInfo>, AccountError>> account_list_contacts(
    AccountClient client, std::string access_token);

// GET /auth/devices, bearer token.
AccountResult<DeviceListResponse> account_list_devices(AccountClient client,
                                                       std::string access_token);

// GET /auth/devices/{id}, bearer token: the device's owner.
AccountResult<DeviceOwnerBody> account_device_owner(AccountClient client, std::string access_token,
                                                    proto::Uuid device_id);

// DELETE /auth/devices/{id}, bearer token.
AccountResult<void> account_remove_device(AccountClient client, std::string access_token,
                                          proto::Uuid device_id);

// POST /auth/devices/resolve-owner {public_key: the 32 bytes in standard base64}, bearer
// token: the key's owner.
AccountResult<DeviceOwnerBody> account_resolve_key_owner(AccountClient client,
                                                         std::string access_token,
                                                         std::array<std::uint8_t, 32> public_key);

// POST /contacts {contact_user_id}, bearer token.
AccountResult<void> account_add_contact(AccountClient client, std::string access_token,
                                        proto::Uuid contact_user_id);

// DELETE /contacts/{id}, bearer token.
AccountResult<void> account_remove_contact(AccountClient client, std::string access_token,
                                           proto::Uuid contact_user_id);

// PUT /contacts/{id} {auto_trust}, bearer token.
AccountResult<void> account_set_contact_trust(AccountClient client, std::string access_token,
                                              proto::Uuid contact_user_id, bool auto_trust);

// GET /contacts/search?email={form-encoded e-mail}, bearer token.
AccountResult<SearchResult> account_search_contact(AccountClient client, std::string access_token,
                                                   std::string email);

// POST /push/register {device_id, platform, push_token}, bearer token.
AccountResult<void> account_register_push(AccountClient client, std::string access_token,
                                          proto::Uuid device_id, std::string push_token,
                                          std::string platform);

// POST /diag {blob_b64, envelope}: `envelope` is JSON text sent unchanged, the report in
// standard base64; the diagnostic upload's own time limit.
AccountResult<DiagUploadResponse> account_upload_diag(AccountClient client, std::string envelope,
                                                      std::vector<std::uint8_t> sealed_report);

}  // namespace orb::account
