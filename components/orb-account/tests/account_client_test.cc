// The account client against the HTTP test server on loopback (and, for the refusal of
// plaintext, on a test LAN device, so a client that failed to refuse still reached
// nothing outside the test's namespaces).
#include "orb/account/account_client.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "orb/log/capture_sink.h"
#include "support/loopback_port.h"
#include "support/namespace_io_thread.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"
#include "support/test_lan.h"

namespace orb::account {
namespace {

using test::AccountState;
using test::HttpRequest;
using test::HttpResponse;
using test::TestHttpServer;

constexpr std::string_view kUserId = "6f1c9a52-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto io_thread = test::NamespaceIoThread::start(test::kOwnNetworkNamespace);
    ASSERT_TRUE(io_thread) << io_thread.error();
    io = std::move(*io_thread);
    auto started = TestHttpServer::start({"127.0.0.1"}, routes());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  test::HttpHandler routes() {
    return test::http_routes({
        {"/auth/refresh", test::auth_refresh_route(state)},
        {"/contacts", test::contacts_route(state)},
        {"/auth/devices/resolve-owner", test::resolve_owner_route(state)},
        {"/auth/devices/*/owner", test::device_owner_route(state)},
        {"/auth/devices",
         [devices = devices](const HttpRequest& request) -> HttpResponse {
           std::lock_guard lock(devices->mutex);
           devices->requests.push_back(request);
           return test::http_json_response(request, devices->status, devices->body);
         }},
    });
  }

  AccountClient client(std::string base_url = {}) {
    return AccountClient(base_url.empty() ? server->url() : base_url, pool);
  }

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return io->run(std::move(body));
  }

  // A session the service knows: the tokens of one refresh.
  TokenResponse signed_in() {
    auto tokens = run(account_refresh_tokens(client(), state->add_session("user-1")));
    EXPECT_TRUE(tokens) << tokens.error().display();
    return tokens ? *tokens : TokenResponse{};
  }

  struct DeviceRoute {
    std::mutex mutex;
    std::vector<HttpRequest> requests;
    unsigned status = 200;
    std::string body = "{\"ignored\":true}";
  };

  std::shared_ptr<AccountState> state = std::make_shared<AccountState>();
  std::shared_ptr<DeviceRoute> devices = std::make_shared<DeviceRoute>();
  std::unique_ptr<test::NamespaceIoThread> io;
  std::unique_ptr<TestHttpServer> server;
  // Joined first: a job that has just finished may still be waking its task on `io`.
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
};

TEST_F(AccountClientTest, RefreshSwapsTheTokensAndTheOldOneIsRejected) {
  const auto old_refresh = state->add_session("user-1");
  auto tokens = run(account_refresh_tokens(client(), old_refresh));
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_NE(tokens->refresh_token, old_refresh);
  {
    std::lock_guard lock(state->mutex);
    ASSERT_EQ(state->requests.size(), 1u);
    const auto& sent = state->requests.front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/auth/refresh");
    EXPECT_EQ(sent.body, "{\"refresh_token\":\"" + old_refresh + "\"}");
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    EXPECT_FALSE(sent.headers.contains("authorization"));
  }

  auto again = run(account_refresh_tokens(client(), old_refresh));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AccountError::server(401, "invalid refresh token"));
  EXPECT_TRUE(again.error().is_rejection());
  EXPECT_EQ(again.error().display(), "server error (401): invalid refresh token");
  EXPECT_EQ(again.error().debug(), "Server { status: 401, message: \"invalid refresh token\" }");
}

TEST_F(AccountClientTest, RefreshFailures) {
  const struct {
    std::optional<unsigned> status;
    std::string body;
    std::string display;
    bool rejection;
  } cases[] = {
      {500, R"({"message":"database down"})", "server error (500): database down", false},
      {500, "<html>oops</html>", "server error (500): unknown error", false},
      {403, R"({"error":"account locked"})", "server error (403): account locked", true},
      {502, R"({"message":null})", "server error (502): unknown error", false},
      {503, R"({"message":"a","error":"b"})", "server error (503): unknown error", false},
      {404, R"({"message":5})", "server error (404): unknown error", false},
      {400, R"(["in an array"])", "server error (400): in an array", false},
      {400, "", "server error (400): unknown error", false},
      {std::nullopt, "not json", "HTTP error: expected ident at line 1 column 2", false},
      {std::nullopt, R"({"access_token":"a"})",
       "HTTP error: missing field `refresh_token` at line 1 column 20", false},
      {std::nullopt, R"(["a","b"])", "", false},
      {std::nullopt, R"({"access_token":"a","refresh_token":"b"} x)",
       "HTTP error: trailing characters at line 1 column 42", false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(state->mutex);
      state->forced_status = c.status;
      state->forced_body = c.body;
    }
    auto outcome = run(account_refresh_tokens(client(), "anything"));
    if (c.display.empty()) {
      EXPECT_TRUE(outcome) << c.body;
      continue;
    }
    ASSERT_FALSE(outcome) << c.body;
    EXPECT_EQ(outcome.error().display(), c.display) << c.body;
    EXPECT_EQ(outcome.error().is_rejection(), c.rejection) << c.body;
  }
}

TEST_F(AccountClientTest, AnUnreachableServerIsAnHttpError) {
  const auto port = test::closed_loopback_port();
  ASSERT_TRUE(port) << port.error();
  const std::string bases[] = {"http://127.0.0.1:" + std::to_string(*port), "not a url", ""};
  for (const auto& base : bases) {
    AccountClient unreachable(base, pool);
    auto outcome = run(account_refresh_tokens(unreachable, "refresh"));
    ASSERT_FALSE(outcome) << base;
    EXPECT_EQ(outcome.error().kind, AccountError::Kind::Http) << base;
    EXPECT_TRUE(outcome.error().display().starts_with("HTTP error: ")) << outcome.error().display();
    EXPECT_FALSE(outcome.error().is_rejection());
  }
}

TEST_F(AccountClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  EXPECT_EQ(client(server->url() + "///").base_url(), server->url());
  auto tokens = run(account_refresh_tokens(client(server->url() + "//"), state->add_session("u")));
  ASSERT_TRUE(tokens) << tokens.error().display();
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->requests.back().target, "/auth/refresh");
}

TEST_F(AccountClientTest, ContactsNeedTheIssuedAccessToken) {
  {
    std::lock_guard lock(state->mutex);
    state->contacts_json = std::string(R"([{"contact_user_id":")") + std::string(kUserId) +
                           R"(","email":"a@example.org","auto_trust":true},[")" +
                           std::string(kUserId) + R"(","b@example.org",false]])";
  }
  const auto tokens = signed_in();
  auto contacts = run(account_list_contacts(client(), tokens.access_token));
  ASSERT_TRUE(contacts) << contacts.error().display();
  ASSERT_EQ(contacts->size(), 2u);
  EXPECT_EQ(proto::uuid_to_string((*contacts)[0].contact_user_id), kUserId);
  EXPECT_EQ((*contacts)[0].email, "a@example.org");
  EXPECT_TRUE((*contacts)[0].auto_trust);
  EXPECT_FALSE((*contacts)[1].auto_trust);
  {
    std::lock_guard lock(state->mutex);
    const auto& sent = state->requests.back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/contacts");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer " + tokens.access_token);
    EXPECT_EQ(sent.body, "");
  }

  auto refused = run(account_list_contacts(client(), tokens.refresh_token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AccountError::server(401, "invalid access token"));

  {
    std::lock_guard lock(state->mutex);
    state->contacts_json = R"([{"contact_user_id":"x","email":"e","auto_trust":true}])";
  }
  auto bad = run(account_list_contacts(client(), tokens.access_token));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AccountError::Kind::Http);
}

TEST_F(AccountClientTest, RegisteringTheDeviceSendsItsRecordAndIgnoresTheReplyBody) {
  const DeviceRegistration registration{"share", std::string(kUserId), "Desk \"one\"", "linux",
                                        "S2V5"};
  for (const auto& [status, body] : std::vector<std::pair<unsigned, std::string>>{
           {200, "{\"ignored\":[1,2]}"}, {204, ""}, {201, "not json at all"}}) {
    {
      std::lock_guard lock(devices->mutex);
      devices->status = status;
      devices->body = body;
    }
    auto registered = run(account_register_device(client(), "access-xyz", registration));
    EXPECT_TRUE(registered) << status << " " << registered.error().display();
  }
  {
    std::lock_guard lock(devices->mutex);
    devices->status = 409;
    devices->body = R"({"message":"device already registered"})";
  }
  auto conflict = run(account_register_device(client(), "access-xyz", registration));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), AccountError::server(409, "device already registered"));

  std::lock_guard lock(devices->mutex);
  const auto& sent = devices->requests.front();
  EXPECT_EQ(sent.method_string(), "POST");
  EXPECT_EQ(sent.target(), "/auth/devices");
  EXPECT_EQ(sent.body(), std::string(R"({"app":"share","device_id":")") + std::string(kUserId) +
                             R"(","display_name":"Desk \"one\"","platform":"linux","public_key":"S2V5"})");
  EXPECT_EQ(sent["authorization"], "Bearer access-xyz");
  EXPECT_EQ(sent["content-type"], "application/json");
}

// The owner lookups read 404 as an answer, so the exchange hands back every status with
// its body and fails only when no reply came.
TEST_F(AccountClientTest, AnExchangeHandsBackEveryReplyWithItsStatusAndBody) {
  const auto tokens = signed_in();
  {
    std::lock_guard lock(state->mutex);
    state->key_owners["S2V5"] = std::string(kUserId);
    state->device_owners["desk"] = std::string(kUserId);
  }
  const std::string owner_body = R"({"user_id":")" + std::string(kUserId) + "\"}";
  const struct {
    std::string name;
    AccountExchange exchange;
    unsigned status;
    std::string body;
  } cases[] = {
      {"a known key",
       {"POST", server->url() + "/auth/devices/resolve-owner", tokens.access_token,
        R"({"public_key":"S2V5"})"},
       200,
       owner_body},
      {"a key of nobody",
       {"POST", server->url() + "/auth/devices/resolve-owner", tokens.access_token,
        R"({"public_key":"AAAA"})"},
       404,
       R"({"message":"no owner"})"},
      {"a known device",
       {"GET", server->url() + "/auth/devices/desk/owner", tokens.access_token, std::nullopt},
       200,
       owner_body},
      {"a device of nobody",
       {"GET", server->url() + "/auth/devices/cellar/owner", tokens.access_token, std::nullopt},
       404,
       R"({"message":"no owner"})"},
      {"a token the service never issued",
       {"GET", server->url() + "/auth/devices/desk/owner", "forged", std::nullopt},
       401,
       R"({"message":"invalid access token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountExchange exchange = c.exchange;
    auto reply = run(account_exchange(client(), std::move(exchange)));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    std::lock_guard lock(state->mutex);
    const auto& sent = state->requests.back();
    EXPECT_EQ(sent.method, c.exchange.method);
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer " + *c.exchange.bearer);
    EXPECT_EQ(sent.body, c.exchange.body.value_or(""));
    EXPECT_EQ(sent.headers.contains("content-type"), c.exchange.body.has_value());
  }

  const auto port = test::closed_loopback_port();
  ASSERT_TRUE(port) << port.error();
  AccountExchange unreachable{"GET", "http://127.0.0.1:" + std::to_string(*port) + "/x",
                              std::nullopt, std::nullopt};
  auto failed = run(account_exchange(client(), std::move(unreachable)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AccountError::Kind::Http);
}

TEST_F(AccountClientTest, NoTokenAppearsInAnyLogLineOrErrorText) {
  log::ScopedCapture capture;
  const auto refresh = state->add_session("user-1");
  auto tokens = run(account_refresh_tokens(client(), refresh));
  ASSERT_TRUE(tokens);
  std::vector<std::string> texts;
  auto keep = [&](const auto& outcome) {
    if (!outcome) {
      texts.push_back(outcome.error().display());
      texts.push_back(outcome.error().debug());
    }
  };
  keep(run(account_list_contacts(client(), tokens->access_token)));
  keep(run(account_list_contacts(client(), refresh)));  // rejected
  keep(run(account_refresh_tokens(client(), refresh)));  // rejected
  keep(run(account_register_device(client(), tokens->access_token, {})));
  AccountClient unreachable("http://127.0.0.1:" + std::to_string(*test::closed_loopback_port()),
                            pool);
  keep(run(account_refresh_tokens(unreachable, tokens->refresh_token)));
  keep(run(account_list_contacts(unreachable, tokens->access_token)));
  for (const auto& event : capture.events()) {
    texts.push_back(event.message);
    for (const auto& [name, value] : event.fields) texts.push_back(value);
  }
  ASSERT_FALSE(texts.empty());
  for (const auto& text : texts) {
    for (const auto& secret : {refresh, tokens->access_token, tokens->refresh_token}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// Plaintext off this machine is refused before anything connects. The server listens on
// a test LAN device and the client runs on that device too: a client that failed to
// refuse would reach the server, never a real network.
TEST(AccountClientPlaintext, OnlyLoopbackAddressesAreAllowed) {
  auto lan = test::TestLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  auto state = std::make_shared<AccountState>();
  auto server = TestHttpServer::start({lan->ipv4_address(1), "127.0.0.1"},
                                      test::auth_refresh_route(state), lan->netns_path(1));
  ASSERT_TRUE(server) << server.error();
  auto io = test::NamespaceIoThread::start(lan->netns_path(1));
  ASSERT_TRUE(io) << io.error();
  // Declared after `io`, so joined before it goes.
  auto pool = test::thread_pool_in_namespace(lan->netns_path(1));
  ASSERT_TRUE(pool) << pool.error();
  const auto port = std::to_string((*server)->port());
  const std::string refusal_of_device =
      "HTTP error: unencrypted connection to " + lan->ipv4_address(1) +
      " refused: ws:// and http:// are allowed only to loopback addresses";

  // A name whose addresses the test chooses.
  auto resolving_to = [](std::vector<std::string> addresses) -> http::Resolver {
    return [addresses](const std::string&, std::uint16_t port) {
      std::vector<http::Endpoint> endpoints;
      for (const auto& address : addresses) {
        endpoints.emplace_back(boost::asio::ip::make_address(address), port);
      }
      return tl::expected<std::vector<http::Endpoint>, std::string>(endpoints);
    };
  };
  const struct {
    std::string url;
    http::Resolver resolver;
    std::string outcome;
  } cases[] = {
      {(*server)->url(0), http::system_resolve, refusal_of_device},
      {"http://server.test:" + port, resolving_to({"127.0.0.1", lan->ipv4_address(1)}),
       refusal_of_device},
      {"http://server.test:" + port, resolving_to({lan->ipv4_address(1)}), refusal_of_device},
      {"http://server.test:" + port, resolving_to({"127.0.0.1"}), "server error (401): invalid refresh token"},
      {(*server)->url(1), http::system_resolve, "server error (401): invalid refresh token"},
  };
  for (const auto& c : cases) {
    const std::size_t before = [&] {
      std::lock_guard lock(state->mutex);
      return state->requests.size();
    }();
    AccountClient client(c.url, *pool, c.resolver);
    auto outcome = (*io)->run(account_refresh_tokens(client, "refresh-secret"));
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error().display(), c.outcome) << c.url;
    std::lock_guard lock(state->mutex);
    const bool refused = c.outcome == refusal_of_device;
    EXPECT_EQ(state->requests.size(), before + (refused ? 0 : 1)) << c.url;
    if (!refused) {
      EXPECT_EQ(state->requests.back().remote_address.rfind("127.0.0.1:", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace orb::account
