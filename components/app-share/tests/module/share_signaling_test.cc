// The share module's follower of the signaling client over a real runtime connected to
// our signaling test server on loopback: the TURN credentials the server grants become
// the candidate-exchange service's configuration once the session is proven, the
// exchange is warmed only while an app is in front, and without an exchange service
// nothing is asked of the server.
#include "orb/share/module/share_signaling.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "share_runtime_fixture.h"
#include "support/signaling_test_server.h"

namespace orb::share {
namespace {

using namespace std::chrono_literals;

class RecordingExchange final : public mesh::CandidateExchange {
 public:
  boost::asio::awaitable<mesh::ConnectResult> connect_via_exchange(
      const proto::Uuid&, const std::optional<mesh::TurnCredentials>&, mesh::SignalingClient&,
      const mesh::PeerKey&, const std::optional<mesh::PeerKey>&) override {
    co_return tl::unexpected(mesh::ConnectFailure{mesh::MeshError::all_methods_failed(), {}});
  }
  void pregather_request() override {
    std::lock_guard lock(mutex);
    ++warmed;
  }
  void cool_endpoints() override {}
  void set_ice_config(const mesh::TurnCredentials& credentials) override {
    std::lock_guard lock(mutex);
    configs.push_back(credentials);
  }

  std::mutex mutex;
  std::vector<mesh::TurnCredentials> configs;
  int warmed = 0;
};

class ShareSignalingTest : public runtime::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    server = test::SignalingTestServer::start();
    server_base_url = server->base_url();
    ASSERT_TRUE(start_runtime());
    ASSERT_TRUE(run_until([&] {
      const auto records = server->connections();
      return !records.empty() && records.front().proven;
    })) << "the runtime's client never proved its key";
  }

  void TearDown() override {
    module.reset();
    RuntimeFixture::TearDown();
  }

  void start_module(std::shared_ptr<mesh::CandidateExchange> exchange) {
    module = testing::workbench_module(data_dir.path(), runtime->executor);
    ASSERT_TRUE(module);
    if (exchange) {
      ASSERT_TRUE(module->manager().set_quic_exchange(std::move(exchange)));
    }
    run_void(module->start(module, runtime));
  }

  // Runs the context (real sockets, the manual clock standing still) until `done`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context.restart();
      if (context.poll() == 0) context.run_one_for(5ms);
    }
    return true;
  }

  std::size_t turn_requests() const {
    std::size_t count = 0;
    for (const auto& record : server->connections()) {
      for (const auto& text : record.texts) {
        if (text.find(R"("type":"request_turn")") != std::string::npos) ++count;
      }
    }
    return count;
  }

  std::unique_ptr<test::SignalingTestServer> server;
  std::shared_ptr<ShareModule> module;
};

TEST_F(ShareSignalingTest, GrantedCredentialsConfigureTheExchange) {
  auto exchange = std::make_shared<RecordingExchange>();
  start_module(exchange);
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(exchange->mutex);
    return !exchange->configs.empty();
  }));
  std::lock_guard lock(exchange->mutex);
  ASSERT_EQ(exchange->configs.size(), 1u);
  EXPECT_EQ(exchange->configs[0].turn_server, "127.0.0.1:3478");
  EXPECT_EQ(exchange->configs[0].stun_server, "127.0.0.1:3478");
  EXPECT_EQ(exchange->warmed, 0);
}

TEST_F(ShareSignalingTest, TheExchangeIsWarmedWhenAnAppIsInFront) {
  runtime->app_in_foreground = true;
  auto exchange = std::make_shared<RecordingExchange>();
  start_module(exchange);
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(exchange->mutex);
    return exchange->warmed > 0;
  }));
  std::lock_guard lock(exchange->mutex);
  EXPECT_EQ(exchange->configs.size(), 1u);
  EXPECT_EQ(exchange->warmed, 1);
}

TEST_F(ShareSignalingTest, WithoutAnExchangeServiceNothingIsAsked) {
  start_module(nullptr);
  // Several slot checks of the loop, and time for a request to reach the server.
  advance(7s);
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(turn_requests(), 0u);
}

}  // namespace
}  // namespace orb::share
