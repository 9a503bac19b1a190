// When the session refresh reuses the access token and when it asks the account service:
// the expiry read from the token, the 60-second margin on the runtime's wall clock, one
// refresh for callers that queue behind it, and what each answer of the service does to
// the session.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "orb/identity/account_session.h"
#include "orb/identity/sqlite_connection.h"
#include "orb/log/capture_sink.h"
#include "orb/proto/json_reader.h"
#include "orb/runtime/session_refresh.h"
#include "runtime_fixture.h"
#include "support/signaling_test_server.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"

namespace orb::runtime {
namespace {

using testing::RuntimeFixture;
using testing::token_or_message;

std::string base64url(std::string_view bytes) {
  std::string out(
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string token_with_payload(std::string_view payload_segment) {
  return "eyJhbGciOiJub25lIn0." + std::string(payload_segment) + ".c2ln";
}

std::string token_with_claims(std::string_view claims) {
  return token_with_payload(base64url(claims));
}

TEST(AccessTokenExpiry, OnlyAnIntegerExpOfAThreeSegmentTokenIsRead) {
  // {"exp":1900000000,"x":1} is 24 bytes; one byte more leaves bits over in the last
  // character, which a changed last character then sets.
  const std::string odd = base64url(R"({"exp":1900000000,"x":12})");
  std::string stray = odd;
  stray.back() = stray.back() == 'A' ? 'B' : static_cast<char>(stray.back() + 1);
  const struct {
    std::string name;
    std::string token;
    std::optional<std::uint64_t> expiry;
  } cases[] = {
      {"an integer", token_with_claims(R"({"exp":1900000000,"sub":"u"})"), 1900000000},
      {"zero", token_with_claims(R"({"exp":0})"), 0},
      {"the largest", token_with_claims(R"({"exp":18446744073709551615})"), 18446744073709551615u},
      {"base64url letters", token_with_claims(R"({"exp":7,"s":"??>>"})"), 7},
      {"bits left over but clear", token_with_payload(odd), 1900000000},
      {"stray bits", token_with_payload(stray), std::nullopt},
      {"padding", token_with_payload(base64url(R"({"exp":5})") + "="), std::nullopt},
      {"two segments", "eyJhbGciOiJub25lIn0." + base64url(R"({"exp":5})"), std::nullopt},
      {"four segments", token_with_claims(R"({"exp":5})") + ".x", std::nullopt},
      {"an array payload", token_with_claims(R"([{"exp":5}])"), std::nullopt},
      {"exp as text", token_with_claims(R"({"exp":"1"})"), std::nullopt},
      {"a fraction", token_with_claims(R"({"exp":1.5})"), std::nullopt},
      {"negative", token_with_claims(R"({"exp":-1})"), std::nullopt},
      {"beyond 2^64-1", token_with_claims(R"({"exp":18446744073709551616})"), std::nullopt},
      {"no exp", token_with_claims(R"({"sub":"u"})"), std::nullopt},
      {"not JSON", token_with_claims("exp=5"), std::nullopt},
      {"not base64", token_with_payload("e30*"), std::nullopt},
      {"an opaque token", "access-1-00ff", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(access_token_expiry(c.token), c.expiry) << c.name;
}

class TokenRefreshTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    if (with_signaling) {
      // One server for the account routes and the signaling connection, so what the
      // runtime registers with can be read back.
      signaling = test::SignalingTestServer::start();
      account = signaling->account();
      server_base_url = signaling->base_url();
    } else {
      auto started = test::TestHttpServer::start({"127.0.0.1"}, test::account_service_routes(account));
      ASSERT_TRUE(started) << started.error();
      server = std::move(*started);
      server_base_url = server->url();
    }
    // The service's tokens are good for an hour on the runtime's wall clock.
    account->access_expiry = wall_now->load() + 3600;
    ASSERT_TRUE(start_runtime());
  }

  void TearDown() override {
    server.reset();
    signaling.reset();
    stop_runtime();
    drain_sleepers();
    RuntimeFixture::TearDown();
  }

  // Signed in with `access` and a refresh token the service knows, stored as well.
  std::string sign_in(std::string access) {
    auto refresh = account->add_session("user-7");
    auto session = run(runtime->session.lock());
    *session = identity::AuthTokens{access, refresh, "a@example.org", proto::Uuid{{7}}};
    runtime->with_identity_store([&](identity::IdentityStore& store) {
      return identity::identity_store_save_tokens(store, access, refresh, "a@example.org",
                                                  proto::Uuid{{7}});
    });
    return refresh;
  }

  std::size_t refreshes() { return account->requests_to("POST", "/auth/refresh").size(); }

  std::optional<identity::AuthTokens> stored_session() {
    return runtime->with_identity_store([](identity::IdentityStore& store) {
      return identity::identity_store_load_tokens(store).value_or(std::nullopt);
    });
  }

  std::int64_t now() const { return wall_now->load(); }

  // The "token" of every register the runtime sent to the signaling server, "" where it
  // carried none.
  std::vector<std::string> registered_tokens() {
    std::vector<std::string> tokens;
    for (const auto& text : signaling->texts_of(proto::uuid_to_string(runtime->identity.id))) {
      auto message = proto::parse_json_value(text);
      if (!message || !message->find("type") || *message->find("type") != proto::JsonValue("register"))
        continue;
      const auto* token = message->find("token");
      tokens.push_back(token && token->as_string() ? *token->as_string() : std::string());
    }
    return tokens;
  }

  // Runs the context until `done` holds, for at most 30 s of real time.
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      context.restart();
      if (context.poll() == 0) context.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool with_signaling = false;
  std::shared_ptr<test::AccountState> account = std::make_shared<test::AccountState>();
  std::unique_ptr<test::TestHttpServer> server;
  std::unique_ptr<test::SignalingTestServer> signaling;
};

// The same against a signaling server that records what the runtime registers with.
class SignalingTokenRefreshTest : public TokenRefreshTest {
 public:
  SignalingTokenRefreshTest() { with_signaling = true; }
};

TEST_F(TokenRefreshTest, ATokenGoodForMoreThanAMinuteIsReused) {
  const auto good = test::jwt_shaped_token(now() + 61, "user-7", 1);
  sign_in(good);
  EXPECT_EQ(run(refresh_session_tokens(runtime)), good);
  EXPECT_EQ(run(refresh_session_tokens(runtime)), good);
  EXPECT_EQ(refreshes(), 0u);

  // A minute from now is too close: refreshed once, and the new token is then reused.
  {
    std::lock_guard lock(account->mutex);
    account->access_expiry = now() + 3600;
  }
  sign_in(test::jwt_shaped_token(now() + 60, "user-7", 2));
  const auto fresh = run(refresh_session_tokens(runtime));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(access_token_expiry(*fresh), static_cast<std::uint64_t>(now() + 3600));
  EXPECT_EQ(run(refresh_session_tokens(runtime)), *fresh);
  EXPECT_EQ(refreshes(), 1u);
  const auto stored = stored_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, *fresh);
}

TEST_F(TokenRefreshTest, AWallClockBefore1970CountsAsZero) {
  wall_now->store(-5000);
  sign_in(test::jwt_shaped_token(61, "user-7", 1));
  EXPECT_TRUE(run(refresh_session_tokens(runtime)));
  EXPECT_EQ(refreshes(), 0u);
  sign_in(test::jwt_shaped_token(60, "user-7", 2));
  EXPECT_TRUE(run(refresh_session_tokens(runtime)));
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(TokenRefreshTest, AnUnreadableTokenIsRefreshedOnEveryCall) {
  // The service's new tokens are unreadable too.
  {
    std::lock_guard lock(account->mutex);
    account->forced_routes["/auth/refresh"] =
        test::ForcedAnswer{200, R"({"access_token":"opaque","refresh_token":"r2"})"};
  }
  sign_in("opaque");
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(run(refresh_session_tokens(runtime)), "opaque");
    EXPECT_EQ(refreshes(), static_cast<std::size_t>(call));
  }
}

TEST_F(TokenRefreshTest, CallersQueuedBehindOneRefreshShareIt) {
  sign_in(test::jwt_shaped_token(now() - 10, "user-7", 1));
  constexpr int kCallers = 20;
  auto tokens = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(
        context,
        [](std::shared_ptr<Runtime> runtime,
           std::shared_ptr<std::vector<std::string>> tokens) -> boost::asio::awaitable<void> {
          auto token = co_await refresh_session_tokens(runtime);
          tokens->push_back(token ? *token : token_or_message(token));
        }(runtime, tokens),
        boost::asio::detached);
  }
  for (int round = 0; tokens->size() < kCallers && round < 20000; ++round) {
    context.restart();
    if (context.poll() == 0) context.run_one_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(tokens->size(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(refreshes(), 1u);
  for (const auto& token : *tokens) EXPECT_EQ(token, tokens->front());
  EXPECT_TRUE(access_token_expiry(tokens->front()));
}

TEST_F(SignalingTokenRefreshTest, ARejectionSignsOutAndEveryOtherFailureKeepsTheSession) {
  const proto::Uuid own{{0x0d}};
  const struct {
    unsigned status;
    bool rejection;
  } cases[] = {{401, true}, {403, true}, {400, false}, {404, false}, {429, false}, {500, false}};
  // The connection made at start, before any sign-in.
  ASSERT_TRUE(run_until([&] { return !registered_tokens().empty(); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto registrations = registered_tokens().size();
    {
      std::lock_guard lock(account->mutex);
      account->forced_routes["/auth/refresh"] =
          test::ForcedAnswer{c.status, R"({"message":"no"})"};
    }
    {
      auto contacts = run(runtime->contacts_cache.write());
      (*contacts)[proto::Uuid{{0x0c}}] = true;
    }
    {
      auto remote = run(runtime->remote_devices.write());
      DiscoveredDevice device;
      device.id = own;
      device.display_name = "Own laptop";
      device.own_device = true;
      device.source = DeviceSource::Remote;
      (*remote)[own] = device;
    }
    auto events = runtime->events.subscribe();
    log::ScopedCapture capture;
    const auto refresh = sign_in("expired-opaque");
    const auto outcome = run(refresh_session_tokens(runtime));
    settle();
    ASSERT_FALSE(outcome);
    const auto* error = std::get_if<proto::ipc_response::Error>(&outcome.error());
    ASSERT_TRUE(error);
    const auto session = *run(runtime->session.lock());
    const auto cache = *run(runtime->contacts_cache.read());
    const auto remote = *run(runtime->remote_devices.read());
    std::vector<proto::IpcDevice> found;
    for (auto event = events.try_recv(); event; event = events.try_recv()) {
      // Only the seeded device: signaling's own announcements may come in between.
      const auto* device = std::get_if<proto::ipc_event::DeviceFound>(&*event);
      if (device && device->device.id == own) found.push_back(device->device);
    }
    if (c.rejection) {
      EXPECT_EQ(error->message, "session expired, sign in again");
      ASSERT_TRUE(error->record);
      EXPECT_EQ(error->record->code, proto::ErrorCode::AuthTokenExpired);
      EXPECT_FALSE(session);
      EXPECT_FALSE(stored_session());
      EXPECT_TRUE(cache.empty());
      // The reconnect's client swap may already have cleared the table.
      if (remote.contains(own)) {
        EXPECT_FALSE(remote.at(own).own_device);
      }
      ASSERT_EQ(found.size(), 1u);
      EXPECT_FALSE(found[0].own_device);
      EXPECT_FALSE(found[0].paired);
      EXPECT_EQ(capture.find("refresh rejected, clearing session").size(), 1u);
      // Signaling reconnects, and registers without a token.
      ASSERT_TRUE(run_until([&] { return registered_tokens().size() > registrations; }));
      EXPECT_EQ(registered_tokens().back(), "");
    } else {
      EXPECT_EQ(error->message, fmt::format("could not refresh session: server error ({}): no",
                                            c.status));
      EXPECT_FALSE(error->record);
      ASSERT_TRUE(session);
      EXPECT_EQ(session->refresh_token, refresh);
      EXPECT_TRUE(stored_session());
      EXPECT_EQ(cache.size(), 1u);
      EXPECT_TRUE(remote.at(own).own_device);
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(capture.find("token refresh failed (transient), keeping session").size(), 1u);
      EXPECT_EQ(registered_tokens().size(), registrations) << "signaling reconnected";
    }
  }
}

// The store can no longer hold a session: the new token is still handed out and kept in
// memory, so the next call reuses it without a request.
TEST_F(TokenRefreshTest, AFailedSaveStillAnswersTheNewToken) {
  sign_in("opaque-old");
  ASSERT_TRUE(runtime->with_identity_store([](identity::IdentityStore& store) {
    return store.connection().execute_batch("DROP TABLE auth_tokens");
  }));
  log::ScopedCapture capture;
  const auto fresh = run(refresh_session_tokens(runtime));
  ASSERT_TRUE(fresh) << token_or_message(fresh);
  EXPECT_EQ(capture.find("failed to persist refreshed tokens").size(), 1u);
  EXPECT_EQ(run(runtime->session.lock())->value().access_token, *fresh);
  EXPECT_EQ(run(refresh_session_tokens(runtime)), *fresh);
  EXPECT_EQ(refreshes(), 1u);
}

}  // namespace
}  // namespace orb::runtime
