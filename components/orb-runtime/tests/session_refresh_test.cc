// The session refresh rules in this build: without a session nothing is sent and the
// answer is "sign-in required"; with one, the account client cannot send the request,
// which is a transient failure that keeps the session.
#include "orb/runtime/session_refresh.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using testing::RuntimeFixture;

class SessionRefreshTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  static std::string message_of(const tl::expected<std::string, proto::IpcResponse>& outcome) {
    if (outcome) return "(token)";
    const auto* error = std::get_if<proto::ipc_response::Error>(&outcome.error());
    if (!error) return "(not an error)";
    EXPECT_FALSE(error->record.has_value());
    return error->message;
  }
};

TEST_F(SessionRefreshTest, WithoutASessionSignInIsRequired) {
  log::ScopedCapture capture;
  EXPECT_EQ(message_of(run(refresh_session_tokens(runtime))), "sign-in required");
  EXPECT_TRUE(capture.find("token refresh failed (transient), keeping session").empty());
}

TEST_F(SessionRefreshTest, AFailedRequestKeepsTheSession) {
  {
    auto session = run(runtime->session.lock());
    *session = identity::AuthTokens{"access", "refresh", "a@example.org", proto::Uuid{{7}}};
  }
  log::ScopedCapture capture;
  EXPECT_EQ(message_of(run(refresh_session_tokens(runtime))),
            "could not refresh session: HTTP error: the account service client is not available "
            "in this build");
  EXPECT_EQ(capture.find("token refresh failed (transient), keeping session").size(), 1u);
  const auto session = *run(runtime->session.lock());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->refresh_token, "refresh");
}

TEST(SessionSetTokensInMemory, ReplacesOnlyTheTokens) {
  identity::AuthTokens session{"a1", "r1", "e@example.org", proto::Uuid{{1}}};
  session_set_tokens_in_memory(session, "a2", "r2");
  EXPECT_EQ(session, (identity::AuthTokens{"a2", "r2", "e@example.org", proto::Uuid{{1}}}));
}

}  // namespace
}  // namespace orb::runtime
