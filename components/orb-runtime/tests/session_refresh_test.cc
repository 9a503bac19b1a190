// The session refresh rules: without a session nothing is sent and the answer is
// "sign-in required"; a request that cannot be sent (nothing listens at the account
// service's loopback address) is a transient failure that keeps the session; against
// the account test server a refresh swaps and stores the tokens, a rejected one clears
// the session, and the contacts cache follows the service's list.
#include "orb/runtime/session_refresh.h"

#include <gtest/gtest.h>

#include "orb/identity/account_session.h"
#include "orb/log/capture_sink.h"
#include "runtime_fixture.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"

namespace orb::runtime {
namespace {

using testing::RuntimeFixture;
using testing::token_or_message;

class SessionRefreshTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

};

TEST_F(SessionRefreshTest, WithoutASessionSignInIsRequired) {
  log::ScopedCapture capture;
  EXPECT_EQ(token_or_message(run(refresh_session_tokens(runtime))), "sign-in required");
  EXPECT_TRUE(capture.find("token refresh failed (transient), keeping session").empty());
}

TEST_F(SessionRefreshTest, AFailedRequestKeepsTheSession) {
  {
    auto session = run(runtime->session.lock());
    *session = identity::AuthTokens{"access", "refresh", "a@example.org", proto::Uuid{{7}}};
  }
  log::ScopedCapture capture;
  EXPECT_EQ(token_or_message(run(refresh_session_tokens(runtime))).rfind(
                "could not refresh session: HTTP error: ", 0),
            0u);
  EXPECT_EQ(capture.find("token refresh failed (transient), keeping session").size(), 1u);
  const auto session = *run(runtime->session.lock());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->refresh_token, "refresh");
}

class AccountServerRefreshTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    auto started = test::TestHttpServer::start(
        {"127.0.0.1"}, test::http_routes({{"/auth/refresh", test::auth_refresh_route(account)},
                                          {"/contacts", test::contacts_route(account)}}));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server_base_url = server->url();
    ASSERT_TRUE(start_runtime());
  }

  // The runtime's signaling retry connects to this server as well, and the clock step
  // that ends the runtime can start an attempt. With the server gone first that attempt
  // is refused at once; the context then runs until nothing sleeps on the manual clock,
  // so no attempt's time limit is left waiting on it.
  void TearDown() override {
    server.reset();
    stop_runtime();
    drain_sleepers();
    RuntimeFixture::TearDown();
  }

  void sign_in(std::string refresh_token) {
    auto session = run(runtime->session.lock());
    *session = identity::AuthTokens{"access-old", std::move(refresh_token), "a@example.org",
                                    proto::Uuid{{7}}};
  }

  std::optional<identity::AuthTokens> stored_session() {
    return runtime->with_identity_store([](identity::IdentityStore& store) {
      return identity::identity_store_load_tokens(store).value_or(std::nullopt);
    });
  }

  std::shared_ptr<test::AccountState> account = std::make_shared<test::AccountState>();
  std::unique_ptr<test::TestHttpServer> server;
};

TEST_F(AccountServerRefreshTest, ARefreshSwapsAndStoresTheTokens) {
  sign_in(account->add_session("user-7"));
  ASSERT_TRUE(runtime->with_identity_store([](identity::IdentityStore& store) {
    return identity::identity_store_save_tokens(store, "access-old", "refresh-old",
                                                "a@example.org", proto::Uuid{{7}});
  }));
  const auto token = run(refresh_session_tokens(runtime));
  ASSERT_TRUE(token);
  {
    std::lock_guard lock(account->mutex);
    EXPECT_TRUE(account->access_tokens.contains(*token));
  }
  const auto session = *run(runtime->session.lock());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_token, *token);
  const auto stored = stored_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, *token);
  EXPECT_EQ(stored->refresh_token, session->refresh_token);
}

TEST_F(AccountServerRefreshTest, ARejectedRefreshClearsTheSession) {
  sign_in("refresh-the-service-never-issued");
  log::ScopedCapture capture;
  EXPECT_EQ(token_or_message(run(refresh_session_tokens(runtime))), "session expired, sign in again");
  EXPECT_FALSE(run(runtime->session.lock())->has_value());
  EXPECT_FALSE(stored_session());
  for (const auto& event : capture.events()) {
    for (const auto& [name, value] : event.fields) {
      EXPECT_EQ(value.find("refresh-the-service-never-issued"), std::string::npos) << value;
    }
  }
}

TEST_F(AccountServerRefreshTest, TheContactsCacheFollowsTheServiceList) {
  {
    std::lock_guard lock(account->mutex);
    account->contacts_json = R"([{"contact_user_id":"00000000-0000-0000-0000-00000000000a",)"
                             R"("email":"a@example.org","auto_trust":true},)"
                             R"({"contact_user_id":"00000000-0000-0000-0000-00000000000b",)"
                             R"("email":"b@example.org","auto_trust":false}])";
  }
  sign_in(account->add_session("user-7"));
  run_void(refresh_contacts_cache(runtime));
  const auto cache = *run(runtime->contacts_cache.read());
  proto::Uuid a{}, b{};
  a.bytes[15] = 0x0a;
  b.bytes[15] = 0x0b;
  EXPECT_EQ(cache, (std::map<proto::Uuid, bool>{{a, true}, {b, false}}));
}

TEST(SessionSetTokensInMemory, ReplacesOnlyTheTokens) {
  identity::AuthTokens session{"a1", "r1", "e@example.org", proto::Uuid{{1}}};
  session_set_tokens_in_memory(session, "a2", "r2");
  EXPECT_EQ(session, (identity::AuthTokens{"a2", "r2", "e@example.org", proto::Uuid{{1}}}));
}

}  // namespace
}  // namespace orb::runtime
