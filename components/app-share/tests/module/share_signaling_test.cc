// The share module's follower of the signaling client over a real runtime connected to
// our signaling test server on loopback: the TURN credentials the server grants become
// the module's own candidate exchange's configuration once the session is proven, the
// exchange is warmed only while an app is in front, and a module without QUIC has no
// exchange and asks nothing of the server. Offers relayed to the runtime's session as raw
// frames reach the loop's answer only from senders that have proven their device key.
#include "orb/share/module/share_signaling.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/mesh/connection/exchange_signaling.h"
#include "orb/proto/json_reader.h"
#include "orb/share/core/share_config.h"
#include "share_runtime_fixture.h"
#include "support/signaling_test_server.h"

namespace orb::share {
namespace {

using namespace std::chrono_literals;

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

  // With QUIC the module makes its own candidate exchange; without, it has none.
  void start_module(bool quic) {
    if (quic) {
      module = testing::workbench_module(data_dir.path(), runtime->executor);
    } else {
      std::array<std::uint8_t, 32> secret{};
      secret.fill(9);
      identity::DeviceIdentity identity{proto::Uuid{}, "workbench", identity::DeviceSigningKey::from_secret(secret),
                                        1700000000};
      auto binder = transfer_port_binder(runtime->executor, identity.signing_key);
      binder.start_quic = {};
      auto built = share_module_new(identity, share_config_with_save_dir(data_dir.path() / "Downloads"),
                                    data_dir.path(), runtime->executor, binder);
      ASSERT_TRUE(built) << built.error().display();
      module = *built;
    }
    ASSERT_TRUE(module);
    run_void(module->start(module, runtime));
  }

  std::shared_ptr<mesh::QuicExchange> exchange() const {
    auto on_strand = std::dynamic_pointer_cast<mesh::StrandQuicExchange>(module->manager().quic_exchange());
    return on_strand ? on_strand->exchange() : nullptr;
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

  // A relayed signal to the runtime's session, as the server writes it.
  void relay_signal(const std::string& from, const std::string& payload, bool proven) {
    const auto records = server->connections();
    ASSERT_FALSE(records.empty());
    server->send_raw(records.front().device_id, test::RawFrameKind::Text,
                     R"({"type":"signal","from":")" + from + R"(","payload":)" + payload +
                         R"(,"from_possession_proven":)" + (proven ? "true" : "false") + "}");
  }

  std::unique_ptr<test::SignalingTestServer> server;
  std::shared_ptr<ShareModule> module;
  log::ScopedCapture capture;
};

struct OfferSignalCase {
  const char* name;
  mesh::SignalingEvent event;
  bool offer;
};

mesh::SignalingEvent signal_with(const std::string& json) {
  auto payload = proto::parse_json_value(json);
  return mesh::signaling_event::Signal{proto::Uuid{}, payload ? *payload : proto::JsonValue{}, true};
}

TEST(ShareWebRtcOffer, OnlyARelayedSignalTypedOfferCounts) {
  const std::vector<OfferSignalCase> cases = {
      {"an offer", signal_with(R"({"type":"offer","sdp":"v=0"})"), true},
      {"an offer without sdp", signal_with(R"({"type":"offer"})"), true},
      {"an answer", signal_with(R"({"type":"answer","sdp":"v=0"})"), false},
      {"QUIC candidates", signal_with(R"({"type":"quic_candidates_offer"})"), false},
      {"a PAKE commit", signal_with(R"({"type":"pake_commit"})"), false},
      {"a type that is no string", signal_with(R"({"type":1})"), false},
      {"a payload that is no object", signal_with(R"("offer")"), false},
      {"no payload", signal_with("null"), false},
      {"a peer online", mesh::signaling_event::PeerOnline{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_signal_is_webrtc_offer(c.event), c.offer) << c.name;
  }
}

struct RelayedOfferCase {
  const char* name;
  const char* from;
  const char* payload;
  bool proven;
  // Empty: the offer is not answered at all.
  const char* failure;
};

TEST_F(ShareSignalingTest, RelayedOffersAreAnsweredOnlyFromProvenSenders) {
  start_module(true);
  const std::vector<RelayedOfferCase> cases = {
      {"no sdp", "0b8f3a52-5d1e-4c1b-9a0e-2f4b6c8d0e11", R"({"type":"offer"})", true,
       "SDP exchange failed: missing sdp in offer"},
      {"sdp no string", "0b8f3a52-5d1e-4c1b-9a0e-2f4b6c8d0e12", R"({"type":"offer","sdp":7})", true,
       "SDP exchange failed: missing sdp in offer"},
      {"unproven sender", "0b8f3a52-5d1e-4c1b-9a0e-2f4b6c8d0e13", R"({"type":"offer","sdp":"v=0"})", false, ""},
      {"an answer", "0b8f3a52-5d1e-4c1b-9a0e-2f4b6c8d0e14", R"({"type":"answer","sdp":"v=0"})", true, ""},
  };
  // The loop attaches at a slot check.
  advance(3s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    relay_signal(c.from, c.payload, c.proven);
    if (*c.failure != '\0') {
      ASSERT_TRUE(run_until([&] { return !capture.find("WebRTC accept failed").empty(); }));
      const auto failed = capture.find("WebRTC accept failed");
      EXPECT_EQ(failed.front().field("error"), c.failure);
      EXPECT_EQ(failed.front().field("from"), c.from);
      EXPECT_EQ(capture.find("accepting incoming WebRTC transfer").size(), 1u);
      EXPECT_TRUE(capture.find("sending SDP answer").empty());
    } else {
      if (!c.proven) {
        ASSERT_TRUE(run_until([&] {
          return !capture.find("ignoring a WebRTC offer from a sender that has not proven its device key").empty();
        }));
      } else {
        run_until([] { return false; }, 300ms);
      }
      EXPECT_TRUE(capture.find("accepting incoming WebRTC transfer").empty());
    }
  }
}

TEST_F(ShareSignalingTest, TwoOffersInQuickSuccessionAreAnsweredByTwoTasks) {
  start_module(true);
  advance(3s);
  log::ScopedCapture capture;
  const std::string from = "0b8f3a52-5d1e-4c1b-9a0e-2f4b6c8d0e21";
  relay_signal(from, R"({"type":"offer","sdp":"not an sdp"})", true);
  relay_signal(from, R"({"type":"offer","sdp":"not an sdp either"})", true);
  ASSERT_TRUE(run_until([&] { return capture.find("WebRTC accept failed").size() == 2; }));
  for (const auto& failed : capture.find("WebRTC accept failed")) {
    EXPECT_EQ(failed.field("error").value_or("").rfind("SDP exchange failed: invalid SDP offer: ", 0), 0u)
        << failed.field("error").value_or("");
  }
  EXPECT_EQ(capture.find("accepting incoming WebRTC transfer").size(), 2u);
}

TEST_F(ShareSignalingTest, GrantedCredentialsConfigureTheExchange) {
  start_module(true);
  ASSERT_TRUE(exchange());
  ASSERT_TRUE(run_until([&] { return exchange()->stun_turn().has_value(); }));
  const auto config = *exchange()->stun_turn();
  EXPECT_EQ(config.relay.turn_server, "127.0.0.1:3478");
  EXPECT_EQ(config.stun, "127.0.0.1:3478");
  // No app in front: nothing is pre-gathered.
  EXPECT_EQ(capture.find("could not pre-gather this device's QUIC candidates").size(), 0u);
  EXPECT_EQ(capture.find("pre-gathered this device's QUIC candidates").size(), 0u);
}

TEST_F(ShareSignalingTest, TheExchangeIsWarmedWhenAnAppIsInFront) {
  runtime->app_in_foreground = true;
  start_module(true);
  // The warm task's first pre-gather ends one way or the other on loopback.
  const auto pregathered = [&] {
    return capture.find("pre-gathered this device's QUIC candidates").size() +
           capture.find("could not pre-gather this device's QUIC candidates").size();
  };
  ASSERT_TRUE(run_until([&] { return pregathered() > 0; }));
  EXPECT_EQ(pregathered(), 1u);
  EXPECT_TRUE(exchange()->stun_turn());
}

TEST_F(ShareSignalingTest, WithoutAnExchangeServiceNothingIsAsked) {
  start_module(false);
  ASSERT_FALSE(module->manager().quic_exchange());
  // Several slot checks of the loop, and time for a request to reach the server.
  advance(7s);
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(turn_requests(), 0u);
}

}  // namespace
}  // namespace orb::share
