// A file between two real services on the test LAN when the receiver's addresses do not
// answer: the receiver announces no QUIC (VELTRINO_TEST_NO_QUIC) and refuses every TCP
// connection on its LAN link, so the sender's direct stage fails and the send goes on
// as a WebRTC data channel, offered and answered through the signaling test server
// (listening on each device's loopback). ICE finds the LAN path between the two host
// candidates; there is no TURN server. The file must arrive whole and both history
// rows must name the route it took.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "share_lan_fixture.h"
#include "support/signaling_test_server.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;

// Every TCP connection into the receiver's LAN link is refused at once; the signaling
// server is on its loopback and stays reachable.
constexpr const char* kNoTcpIn =
    "add table inet notcp; "
    "add chain inet notcp in { type filter hook input priority 0; }; "
    "add rule inet notcp in iifname \"lan0\" meta l4proto tcp reject with tcp reset";

class WebRtcLan : public ShareLan {
 protected:
  // The signaling server offers no ICE servers, so neither side asks a relay.
  void SetUp() override {
    test::SignalingTestServer::Options options;
    options.ice_servers = {};
    server = test::SignalingTestServer::start(options);
    make_lan(2);
  }

  test::EnvChanges signaling_env(std::size_t device, test::EnvChanges more = {}) {
    auto port = server->listen_in_namespace(lan->netns_path(device));
    EXPECT_TRUE(port) << port.error();
    more.push_back({std::string(test::kServerUrlEnv), "http://127.0.0.1:" + std::to_string(port.value_or(0))});
    more.push_back({"VELTRINO_LOG", "info,orb_mesh::connection::webrtc=debug"});
    return more;
  }

  // Both services registered and proven to the server, each listing the other.
  void start_signaling_pair() {
    auto& a = start(kSender, signaling_env(kSender));
    auto& b = start(kReceiver, signaling_env(kReceiver, {{"VELTRINO_TEST_NO_QUIC", "1"}}));
    ASSERT_TRUE(sees(a, b.id)) << a.daemon.stdout_text();
    ASSERT_TRUE(sees(b, a.id)) << b.daemon.stdout_text();
    ASSERT_TRUE(server->wait_for(
        [&](const auto& records) {
          std::size_t proven = 0;
          for (const auto& record : records) {
            proven += record.open && record.proven && (record.device_id == a.id || record.device_id == b.id);
          }
          return proven == 2;
        },
        60s))
        << a.daemon.stdout_text() << b.daemon.stdout_text();
  }

  std::unique_ptr<test::SignalingTestServer> server;
};

TEST_F(WebRtcLan, AFileToAReceiverWithoutTcpOrQuicArrivesWholeOverADirectDataChannel) {
  start_signaling_pair();
  ASSERT_TRUE(lan->run_expecting_success(lan->namespace_name(kReceiver), {"nft", kNoTcpIn}));

  const auto source = sender_files() / "scan.tiff";
  write_random(source, 12 * 1024 * 1024 + 333, 46);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();

  wait_share(sender(), "transfer_complete", id, 180s);
  wait_share(receiver(), "transfer_complete", rid, 60s);
  const auto arrived = save_dir(kReceiver) / "scan.tiff";
  EXPECT_EQ(hash_of(arrived), hash_of(source));

  const auto sent_row = history_row(sender(), id);
  const auto received_row = history_row(receiver(), rid);
  EXPECT_EQ(sent_row.value("status", ""), "completed") << sent_row.dump();
  EXPECT_EQ(received_row.value("status", ""), "completed") << received_row.dump();
  EXPECT_EQ(sent_row.value("transport", ""), "webrtc-direct") << sent_row.dump();
  EXPECT_EQ(received_row.value("transport", ""), "webrtc") << received_row.dump();

  // The offer and the answer went through the server, one each way.
  const auto relayed = [&](const std::string& from, const std::string& type) {
    std::size_t count = 0;
    for (const auto& text : server->texts_of(from)) {
      const auto message = nlohmann::json::parse(text, nullptr, false);
      if (!message.is_object() || !message.contains("payload") || !message["payload"].is_object()) continue;
      count += message["payload"].value("type", "") == type;
    }
    return count;
  };
  EXPECT_EQ(relayed(sender().id, "offer"), 1u);
  EXPECT_EQ(relayed(receiver().id, "answer"), 1u);
}

}  // namespace
}  // namespace orb::daemon
