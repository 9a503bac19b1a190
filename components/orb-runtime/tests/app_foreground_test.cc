// The foreground flag: warming on every "in front", cooling once on the way back, and
// the debug lines when no exchange service is installed.
#include "orb/runtime/app_foreground.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using testing::RuntimeFixture;

// Checks how switching the foreground flag reaches the exchange service. The recorder appends one
// word per call to a single vector, so one comparison covers both order and count, and the fixture
// starts a runtime before each test. Log lines are read through a ScopedCapture created before the
// switches.
class CountingExchange final : public mesh::CandidateExchange {
 public:
  boost::asio::awaitable<mesh::ConnectResult> connect_via_exchange(
      const proto::Uuid&, const std::optional<mesh::TurnCredentials>&, mesh::SignalingClient&,
      const mesh::PeerKey&, const std::optional<mesh::PeerKey>&) override {
    calls.push_back("connect");
    co_return tl::unexpected(mesh::ConnectFailure{mesh::MeshError::all_methods_failed(), {}});
  }
  void pregather_request() override { calls.push_back("warm"); }
  void cool_endpoints() override { calls.push_back("cool"); }
  void set_ice_config(const mesh::TurnCredentials&) override { calls.push_back("ice"); }
  std::vector<std::string> calls;
};

class AppForegroundTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }
};

TEST_F(AppForegroundTest, WarmsOnEveryForegroundAndCoolsOnceOnTheWayBack) {
  auto exchange = std::make_shared<CountingExchange>();
  runtime_install_exchange(*runtime, exchange);
  // If a second install took over, the warm and cool calls would go to it and the first recorder's
  // list would stay empty.
  runtime_install_exchange(*runtime, std::make_shared<CountingExchange>());  // dropped
  log::ScopedCapture capture;
  runtime_set_app_foreground(*runtime, false);  // already in the back: nothing
  runtime_set_app_foreground(*runtime, true);
  runtime_set_app_foreground(*runtime, true);
  runtime_set_app_foreground(*runtime, false);
  runtime_set_app_foreground(*runtime, false);
  // Five calls leave three entries: the first and last add nothing, both trues warm, and the
  // fourth call cools.
  EXPECT_EQ(exchange->calls, (std::vector<std::string>{"warm", "warm", "cool"}));
  EXPECT_FALSE(runtime_app_in_foreground(*runtime));
  const auto front =
      capture.find("the app is in front of somebody; pre-gathering connection candidates");
  ASSERT_EQ(front.size(), 2u);
  // repeat tells a first switch to the front from a true that finds the flag already set.
  EXPECT_EQ(front[0].field("repeat"), "false");
  EXPECT_EQ(front[1].field("repeat"), "true");
  EXPECT_EQ(capture.find("app went to the background; dropping pre-gathered candidates").size(),
            1u);
}

// No exchange is installed, so this also shows that both switches work without one and the flag
// ends up false.
TEST_F(AppForegroundTest, WithoutAnExchangeServiceOnlyDebugLinesAreLogged) {
  log::ScopedCapture capture;
  runtime_set_app_foreground(*runtime, true);
  runtime_set_app_foreground(*runtime, false);
  EXPECT_TRUE(runtime_app_in_foreground(*runtime) == false);
  EXPECT_EQ(capture.find("no QUIC exchange endpoints to warm on this host").size(), 1u);
  EXPECT_EQ(capture.find("no QUIC exchange endpoints to cool on this host").size(), 1u);
}

}  // namespace
}  // namespace orb::runtime
