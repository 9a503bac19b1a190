// A file between two real services on the test internet, each on a LAN of its own
// behind a port-preserving NAT router, where neither can reach the other's addresses:
// the send goes as a WebRTC data channel, offered and answered through the signaling
// server (https with a test-CA leaf) on a server of the wan, with coturn on another
// one, its secret the signaling server's, in the TURN answers. The receiver announces no
// QUIC (VELTRINO_TEST_NO_QUIC), so the sender's route to it is the stream one.
//
// With UDP dropped on both devices except to and from coturn, ICE can only pair the two
// relayed candidates: the file crosses coturn, and the sender's row names the relay.
// Without that rule the NATs let the server-reflexive pair through and the row names
// the direct path.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "daemon_options.h"
#include "lan_device.h"
#include "share_lan_fixture.h"
#include "support/coturn_server.h"
#include "support/daemon_process.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"
#include "support/test_internet.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTurnSecret = "internet-turn-secret";

struct InternetCase {
  const char* name;
  bool udp_only_to_coturn;
  std::string sender_route;
};

class WebRtcInternetRig : public ::testing::Test {
 protected:
  // The internet, coturn (unless `coturn_running` is false: its server is there, the
  // TURN answers name it, nothing listens) and the signaling server.
  void build(bool coturn_running = true, std::optional<std::uint64_t> relay_bps = std::nullopt) {
    auto created = test::TestInternet::create();
    ASSERT_TRUE(created) << created.error();
    internet.emplace(std::move(*created));

    auto turn_host = internet->add_server("turn");
    ASSERT_TRUE(turn_host) << turn_host.error();
    if (coturn_running) {
      test::CoturnOptions coturn_options{*turn_host, kTurnSecret};
      coturn_options.max_bps = relay_bps;
      auto started = test::CoturnServer::start(coturn_options);
      ASSERT_TRUE(started) << started.error();
      coturn.emplace(std::move(*started));
    }
    turn_ipv4 = turn_host->ipv4;

    auto signal_host = internet->add_server("signal");
    ASSERT_TRUE(signal_host) << signal_host.error();
    test::SignalingTestServer::Options options;
    options.tls = true;
    options.certificate_names = {signal_host->ipv4};
    options.turn_secret = kTurnSecret;
    const std::string turn_at = turn_ipv4 + ":" + std::to_string(test::CoturnServer::kPort);
    options.ice_servers = {{{"stun:" + turn_at}, false}, {{"turn:" + turn_at + "?transport=udp"}, true}};
    server = test::SignalingTestServer::start(options);
    auto port = server->listen_in_namespace(signal_host->netns_path(), 0, signal_host->ipv4);
    ASSERT_TRUE(port) << port.error();
    url = "https://" + signal_host->ipv4 + ":" + std::to_string(*port);
    ca_file = ca_folder.path() / "ca.pem";
    std::ofstream(ca_file) << server->authority().ca_certificate_pem;
  }

  LanDevice start(const test::InternetHost& host, test::EnvChanges more) {
    auto options = daemon_options();
    options.network_namespace = host.netns_path();
    options.env = {{std::string(test::kServerUrlEnv), url},
                   {"VELTRINO_TEST_CA_FILE", ca_file.native()},
                   {"VELTRINO_LOG", "info,orb_mesh::connection::webrtc=debug"}};
    options.env.insert(options.env.end(), more.begin(), more.end());
    auto device = lan_device_start(std::move(options));
    homes.push_back(device.daemon.folders().home);
    return device;
  }

  test::InternetHost device_behind_nat() {
    auto lan = internet->add_lan(test::Nat::PortPreserving);
    EXPECT_TRUE(lan) << lan.error();
    auto host = internet->add_device(lan.value_or(0));
    EXPECT_TRUE(host) << host.error();
    lans.push_back(lan.value_or(0));
    return host.value_or(test::InternetHost{});
  }

  // UDP in and out of the device only to and from coturn; the rest of it stays.
  void udp_only_to_coturn(const test::InternetHost& host) {
    const std::string script =
        "add table inet turnonly; "
        "add chain inet turnonly in { type filter hook input priority 0; }; "
        "add rule inet turnonly in iifname \"lan0\" meta l4proto udp ip saddr != " + turn_ipv4 + " drop; "
        "add chain inet turnonly out { type filter hook output priority 0; }; "
        "add rule inet turnonly out oifname \"lan0\" meta l4proto udp ip daddr != " + turn_ipv4 + " drop";
    auto added = internet->namespaces().run_expecting_success(host.namespace_name, {"nft", script});
    ASSERT_TRUE(added) << added.error();
  }

  // The sender and the receiver (announcing no QUIC) started on two devices behind NATs,
  // each listing the other as remote; `restricted`: UDP on both only to and from coturn.
  void start_pair(bool restricted) {
    sender_host = device_behind_nat();
    receiver_host = device_behind_nat();
    if (restricted) {
      udp_only_to_coturn(sender_host);
      udp_only_to_coturn(receiver_host);
    }
    sender.emplace(start(sender_host, {}));
    receiver.emplace(start(receiver_host, {{"VELTRINO_TEST_NO_QUIC", "1"}}));
    const auto remote = [](const nlohmann::json& device) { return device.value("source", "") == "remote"; };
    ASSERT_TRUE(sender->lists(receiver->id, remote, 60s)) << sender->daemon.diagnostics();
    ASSERT_TRUE(receiver->lists(sender->id, remote, 60s)) << receiver->daemon.diagnostics();
    saved = homes.back()->path() / "saved";
    fs::create_directories(saved);
    receiver->request(nlohmann::json{{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", saved.string()}}.dump());
  }

  // A random file of `size` in the sender's home.
  fs::path sender_file(const std::string& name, std::uint64_t size) {
    const auto path = homes.front()->path() / "outbox" / name;
    write_random(path, size, static_cast<std::uint32_t>(size));
    return path;
  }

  // Starts sending `source` to the receiver: the transfer's id, empty when refused.
  std::string send(const fs::path& source) {
    const auto started = share_request(*sender, {{"cmd", "send"}, {"file", source.string()}, {"device_id", receiver->id}});
    EXPECT_EQ(started.value("type", ""), "transfer_started") << started.dump();
    return started.value("transfer_id", "");
  }

  // Accepts the offer that reaches the receiver: its id there, empty when none came.
  std::string accept_offer() {
    std::optional<nlohmann::json> offer;
    const bool came = receiver->wait_for(
        [&](const auto& e) {
          offer = share_event(e, "incoming_transfer");
          return offer.has_value();
        },
        120s);
    EXPECT_TRUE(came) << "no offer; sender:\n" << sender->daemon.stdout_text().substr(0, 30000) << "\nreceiver:\n"
                      << receiver->daemon.stdout_text().substr(0, 30000);
    if (!came) return {};
    const std::string rid = offer->value("transfer_id", "");
    share_request(*receiver, {{"cmd", "accept"}, {"transfer_id", rid}, {"save_path", nullptr}});
    return rid;
  }

  std::optional<test::TestInternet> internet;
  std::optional<test::CoturnServer> coturn;
  std::string turn_ipv4;
  std::unique_ptr<test::SignalingTestServer> server;
  std::string url;
  test::TempDir ca_folder{"vt-test-ca"};
  fs::path ca_file;
  std::vector<std::shared_ptr<test::TempDir>> homes;
  std::vector<std::size_t> lans;  // of each device_behind_nat, in order
  test::InternetHost sender_host, receiver_host;
  std::optional<LanDevice> sender, receiver;
  fs::path saved;  // the receiver's save folder
};

class WebRtcInternet : public WebRtcInternetRig, public ::testing::WithParamInterface<InternetCase> {
 protected:
  void SetUp() override { build(); }
};

TEST_P(WebRtcInternet, AFileBetweenLansBehindNatsArrivesWholeOverTheRouteIceFinds) {
  ASSERT_NO_FATAL_FAILURE(start_pair(GetParam().udp_only_to_coturn));
  const auto source = sender_file("survey.bin", 24 * 1024 * 1024 + 5);
  const std::string id = send(source);
  const std::string rid = accept_offer();
  ASSERT_FALSE(id.empty() || rid.empty());

  wait_share_event(*sender, "transfer_complete", id, 240s);
  wait_share_event(*receiver, "transfer_complete", rid, 60s);
  EXPECT_EQ(hash_of(saved / "survey.bin"), hash_of(source));
  const auto sent_row = share_history_row(*sender, id);
  const auto received_row = share_history_row(*receiver, rid);
  EXPECT_EQ(sent_row.value("status", ""), "completed") << sent_row.dump();
  EXPECT_EQ(sent_row.value("transport", ""), GetParam().sender_route) << sent_row.dump();
  EXPECT_EQ(received_row.value("transport", ""), "webrtc") << received_row.dump();
  if (GetParam().udp_only_to_coturn) {
    // Each side took an allocation there.
    const auto log = coturn->log_text();
    std::size_t allocations = 0;
    for (auto at = log.find("ALLOCATE processed, success"); at != std::string::npos;
         at = log.find("ALLOCATE processed, success", at + 1)) {
      ++allocations;
    }
    EXPECT_GE(allocations, 2u) << log.substr(0, 20000);
  }
}

// Without a relay the send cannot even begin ICE: it fails as a relay allocation, and
// its journal tells each way it tried.
TEST_F(WebRtcInternetRig, WithoutCoturnTheSendFailsAsARelayAllocationAndJournalsEveryWay) {
  build(false);
  ASSERT_NO_FATAL_FAILURE(start_pair(false));
  const std::string id = send(sender_file("note.txt", 4096));
  const auto failed = wait_share_event(*sender, "transfer_failed", id, 300s);
  ASSERT_TRUE(failed.contains("record")) << failed.dump();
  const auto& record = failed["record"];
  EXPECT_EQ(record.value("code", ""), "connect.relay_allocation_failed") << record.dump();
  std::vector<std::string> ways;
  for (const auto& entry : record["journal"]["entries"]) {
    const auto& outcome = entry["outcome"];
    std::string way = entry["method"].value("type", "") + " " + outcome.value("type", "");
    for (const char* text : {"reason", "detail"}) {
      if (outcome.contains(text) && outcome[text].is_string()) way += " " + outcome[text].get<std::string>();
    }
    ways.push_back(way);
  }
  ASSERT_EQ(ways.size(), 3u) << record.dump();
  EXPECT_EQ(ways[0].rfind("tcp_direct failed", 0), 0u) << ways[0];
  EXPECT_EQ(ways[1].rfind("web_rtc_direct skipped aborted before ICE: ", 0), 0u) << ways[1];
  EXPECT_EQ(ways[2].rfind("web_rtc_relay failed relay not allocated; ", 0), 0u) << ways[2];
  // Nothing was offered: the receiver never heard of the send.
  EXPECT_FALSE(receiver->wait_for([](const auto& e) { return share_event(e, "incoming_transfer").has_value(); }, 1s));
}

// A send held to a slow relay, whose sender then also joins the receiver's LAN: the
// probe finds the receiver's address answering, the transfer pauses and resumes over
// direct TCP, and both sides keep one row, the sender's naming TCP.
TEST_F(WebRtcInternetRig, ARelayedSendMovesToDirectTcpWhenTheSenderJoinsTheReceiversLan) {
  build(true, 1'000'000);
  // What reaches coturn over UDP, counted.
  ASSERT_TRUE(internet->namespaces().run_expecting_success(
      coturn->options().host.namespace_name,
      {"nft", "add table inet counted; add chain inet counted in { type filter hook input priority 0; }; "
              "add rule inet counted in meta l4proto udp counter"}));
  ASSERT_NO_FATAL_FAILURE(start_pair(true));
  constexpr std::uint64_t kFileBytes = 32 * 1024 * 1024;
  const auto source = sender_file("archive.bin", kFileBytes);
  const std::string id = send(source);
  const std::string rid = accept_offer();
  ASSERT_FALSE(id.empty() || rid.empty());
  // Bytes flow over the relay first.
  ASSERT_TRUE(receiver->wait_for(
      [&](const auto& e) {
        const auto progress = share_event(e, "transfer_progress", rid);
        return progress && (*progress)["progress"].value("bytes_transferred", 0ull) > 0;
      },
      120s));

  auto joined = internet->join_lan(sender_host, lans.back(), "lan1");
  ASSERT_TRUE(joined) << joined.error();

  wait_share_event(*sender, "transfer_complete", id, 240s);
  wait_share_event(*receiver, "transfer_complete", rid, 60s);
  EXPECT_EQ(hash_of(saved / "archive.bin"), hash_of(source));
  const auto log = sender->daemon.stdout_text();
  EXPECT_NE(log.find("promotion probe: direct TCP reachable"), std::string::npos) << log.substr(0, 30000);
  EXPECT_NE(log.find("direct LAN path verified reachable — signalling promotion"), std::string::npos);
  EXPECT_EQ(share_history_row(*sender, id).value("transport", ""), "tcp");
  for (auto* device : {&*sender, &*receiver}) {
    const auto history = share_request(*device, {{"cmd", "transfer_history"}});
    EXPECT_EQ(history.value("transfers", nlohmann::json::array()).size(), 1u) << history.dump();
  }
  // The relay carried only the part before the move.
  const auto counted = internet->namespaces().run_expecting_success(coturn->options().host.namespace_name,
                                                                    {"nft", "list chain inet counted in"});
  ASSERT_TRUE(counted) << counted.error();
  const auto bytes_at = counted->find(" bytes ");
  ASSERT_NE(bytes_at, std::string::npos) << *counted;
  const std::uint64_t relayed = std::stoull(counted->substr(bytes_at + 7));
  EXPECT_GT(relayed, 0u) << *counted;
  EXPECT_LT(relayed, kFileBytes) << *counted;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebRtcInternet,
    ::testing::Values(InternetCase{"udp_only_to_coturn", true, "webrtc-relay"},
                      InternetCase{"open_nats", false, "webrtc-direct"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::daemon
