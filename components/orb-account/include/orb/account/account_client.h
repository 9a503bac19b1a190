// The service's client of the account service: HTTP with JSON bodies and bearer tokens,
// one asynchronous operation per request. Each request runs to its end on the runtime's
// blocking pool; the calling task waits without holding a worker thread. The client
// keeps no account state, never refreshes a token by itself and never repeats a request:
// a reply outside 200 to 299 is a Server error whatever its status, anything else that
// goes wrong (no connection, a time limit, a body that does not decode) an Http error.
// Only account_exchange hands back every reply, for a caller to whom a status such as
// 404 is an answer.
//
// Tokens travel only in request headers and bodies. No error text, log line or debug
// form made here carries one.
//
// The requests this build does not make yet go through account_request_unavailable and
// fail before anything is sent.
#pragma once

#include <boost/asio/awaitable.hpp>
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

// The cause the requests this build does not make yet fail with.
inline constexpr std::string_view kAccountClientUnavailableText =
    "the account service client is not available in this build";

// 10 s to connect, 30 s for the whole exchange.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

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
                http::Resolver resolver = http::system_resolve);

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<boost::asio::thread_pool>& blocking_pool() const { return pool_; }
  const http::Resolver& resolver() const { return resolver_; }
  // PEM certificates every request trusts besides the system's roots (a test CA).
  void set_extra_roots(std::vector<std::string> roots_pem) { extra_roots_pem_ = std::move(roots_pem); }
  const std::vector<std::string>& extra_roots_pem() const { return extra_roots_pem_; }

 private:
  std::string base_url_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
  http::Resolver resolver_;
  std::vector<std::string> extra_roots_pem_;
};

using TokenResponse = proto::TokenResponse;
using ContactInfo = proto::ContactInfo;

// What the service registers this device with.
struct DeviceRegistration {
  std::string app;
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::string public_key;  // standard base64
};

// The failure of the requests this build does not make yet: Http with
// kAccountClientUnavailableText.
AccountError account_client_unavailable();

// Any request of the account service this build does not make yet: it fails with
// account_client_unavailable() before anything is sent.
template <class T>
boost::asio::awaitable<tl::expected<T, AccountError>> account_request_unavailable(
    const AccountClient&) {
  co_return tl::unexpected(account_client_unavailable());
}

// One request as its caller builds it: the whole URL, the bearer token and a JSON body.
struct AccountExchange {
  std::string method;
  std::string url;
  std::optional<std::string> bearer;
  std::optional<std::string> body;
};

// Sends the request with the client's time limits and resolver and hands back the reply
// whatever its status, its body read; Http when no reply came.
boost::asio::awaitable<tl::expected<http::Response, AccountError>> account_exchange(
    AccountClient client, AccountExchange exchange);

// POST /auth/refresh {refresh_token}.
boost::asio::awaitable<tl::expected<TokenResponse, AccountError>> account_refresh_tokens(
    AccountClient client, std::string refresh_token);

// POST /auth/devices {app, device_id, display_name, platform, public_key}, bearer token.
boost::asio::awaitable<tl::expected<void, AccountError>> account_register_device(
    AccountClient client, std::string access_token, DeviceRegistration registration);

// GET /contacts, bearer token; the "contacts" of the reply.
boost::asio::awaitable<tl::expected<std::vector<ContactInfo>, AccountError>> account_list_contacts(
    AccountClient client, std::string access_token);

}  // namespace orb::account
