// The account requests: each one built here, sent through the shared HTTP client on the
// blocking pool and its reply turned into a record or an AccountError.
#include "orb/account/account_client.h"

#include <fmt/format.h>

#include <optional>

#include "account_replies.h"
#include "orb/proto/quoted_text.h"
#include "orb/rt/blocking.h"

namespace orb::account {
namespace {

// Built as a named value before it is handed to account_send: g++ 12 destroys a braced
// temporary argument of a coroutine twice when it is written inside the co_await.
struct AccountCall {
  std::string method;
  std::string path;
  std::optional<std::string> bearer;
  std::optional<std::string> body;
  // A record is read from the body of a success; a reply that is nothing leaves it unread.
  bool expects_record = true;
};

// Sends the request on the pool; Http when no reply came.
boost::asio::awaitable<tl::expected<http::Response, AccountError>> account_perform(
    const AccountClient& client, http::Request request) {
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.extra_roots_pem = client.extra_roots_pem();
  auto send = [request = std::move(request), resolver = client.resolver()] {
    return http::perform(request, resolver);
  };
  auto pool_failed = [](const rt::BlockingError& error) { return http::Error{error.display()}; };
  auto outcome = co_await rt::run_blocking(*client.blocking_pool(), std::move(send), pool_failed);
  if (!outcome) co_return tl::unexpected(AccountError::http(outcome.error().text));
  co_return std::move(*outcome);
}

http::Request json_request(std::string method, std::string url,
                           const std::optional<std::string>& bearer,
                           std::optional<std::string> body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
  }
  return request;
}

// Sends the call and hands back a success reply; a failure status is a Server error
// already.
boost::asio::awaitable<tl::expected<http::Response, AccountError>> account_send(
    const AccountClient& client, AccountCall call) {
  http::Request request = json_request(std::move(call.method), client.base_url() + call.path,
                                       call.bearer, std::move(call.body));
  request.body_reading =
      call.expects_record ? http::BodyReading::Always : http::BodyReading::OnFailureOnly;
  auto reply = co_await account_perform(client, std::move(request));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    co_return tl::unexpected(account_failure(reply->status, reply->body));
  }
  co_return std::move(*reply);
}

std::string trimmed_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

AccountClient::AccountClient(std::string base_url,
                             std::shared_ptr<boost::asio::thread_pool> blocking_pool,
                             http::Resolver resolver)
    : base_url_(trimmed_base_url(std::move(base_url))),
      pool_(std::move(blocking_pool)),
      resolver_(std::move(resolver)) {}

std::string AccountError::display() const {
  if (kind == Kind::Server) return fmt::format("server error ({}): {}", status, message);
  return fmt::format("HTTP error: {}", message);
}

std::string AccountError::debug() const {
  std::string out = kind == Kind::Server ? fmt::format("Server {{ status: {}, message: ", status)
                                         : std::string("Http(");
  proto::append_quoted_text(out, message);
  out += kind == Kind::Server ? " }" : ")";
  return out;
}

AccountError account_client_unavailable() {
  return AccountError::http(std::string(kAccountClientUnavailableText));
}

boost::asio::awaitable<tl::expected<http::Response, AccountError>> account_exchange(
    AccountClient client, AccountExchange exchange) {
  http::Request request = json_request(std::move(exchange.method), std::move(exchange.url),
                                       exchange.bearer, std::move(exchange.body));
  co_return co_await account_perform(client, std::move(request));
}

boost::asio::awaitable<tl::expected<TokenResponse, AccountError>> account_refresh_tokens(
    AccountClient client, std::string refresh_token) {
  AccountCall call{"POST", "/auth/refresh", std::nullopt, refresh_request_body(refresh_token)};
  auto reply = co_await account_send(client, std::move(call));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto tokens = proto::token_response_from_body(reply->body);
  if (!tokens) co_return tl::unexpected(AccountError::http(tokens.error().display()));
  co_return std::move(*tokens);
}

boost::asio::awaitable<tl::expected<void, AccountError>> account_register_device(
    AccountClient client, std::string access_token, DeviceRegistration registration) {
  AccountCall call{"POST", "/auth/devices", std::move(access_token),
                   register_device_request_body(registration), false};
  auto reply = co_await account_send(client, std::move(call));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return tl::expected<void, AccountError>{};
}

boost::asio::awaitable<tl::expected<std::vector<ContactInfo>, AccountError>> account_list_contacts(
    AccountClient client, std::string access_token) {
  AccountCall call{"GET", "/contacts", std::move(access_token), std::nullopt};
  auto reply = co_await account_send(client, std::move(call));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto list = proto::contact_list_response_from_body(reply->body);
  if (!list) co_return tl::unexpected(AccountError::http(list.error().display()));
  co_return std::move(list->contacts);
}

}  // namespace orb::account
