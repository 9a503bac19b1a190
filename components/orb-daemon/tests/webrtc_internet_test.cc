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
// the direct path. An offer the server relays as from a sender that has not proven its
// device key is not answered.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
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
    const std::string turn_at = turn_ipv4 + ":" + std::to_string(test::CoturnServer::kPort);
    auto options = test::SignalingTestServer::Options::on_internet(signal_host->ipv4, turn_at, kTurnSecret);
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
                   {"VELTRINO_LOG", "info,orb_mesh::connection::webrtc=debug,app_share::share_module=debug"}};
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
  const auto source = sender_file("survey.bin", 64 * 1024 * 1024 + 5);
  const std::string id = send(source);
  const std::string rid = accept_offer();
  ASSERT_FALSE(id.empty() || rid.empty());

  wait_share_event(*sender, "transfer_complete", id, 300s);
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
  // The move went on from the receiver's partial, not from the start. Progress is a
  // latest-value channel, so the Paused state between the two attempts may be replaced
  // by the next attempt's before anyone reads it; when it was read, it names a point
  // inside the file that the resumption does not pass.
  EXPECT_NE(log.find("promoting transfer to a faster path"), std::string::npos) << log.substr(0, 30000);
  const std::string resuming = "resuming transfer resume_offset=";
  const auto resumed_at = log.find(resuming);
  ASSERT_NE(resumed_at, std::string::npos) << log.substr(0, 30000);
  EXPECT_EQ(log.find(resuming, resumed_at + 1), std::string::npos) << "resumed more than once";
  const std::uint64_t resume_offset = std::stoull(log.substr(resumed_at + resuming.size()));
  EXPECT_GT(resume_offset, 0u);
  EXPECT_LT(resume_offset, kFileBytes);
  for (const auto& event : sender->events) {
    const auto progress = share_event(event, "transfer_progress", id);
    if (!progress || (*progress)["progress"].value("state", "") != "Paused") continue;
    const auto paused_at = (*progress)["progress"].value("bytes_transferred", 0ull);
    EXPECT_GT(paused_at, 0u);
    EXPECT_LT(paused_at, kFileBytes);
    EXPECT_LE(resume_offset, paused_at);
  }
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
  // What the TCP attempt skipped went over the relay.
  EXPECT_GE(relayed, resume_offset) << *counted;
}

struct RelayedOfferCase {
  const char* name;
  bool proven;
};

class WebRtcRelayedOffer : public WebRtcInternetRig, public ::testing::WithParamInterface<RelayedOfferCase> {
 protected:
  void SetUp() override { build(); }

  // Whether `text` shows in the receiver's log within `limit`.
  bool receiver_logs(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (receiver->daemon.stdout_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // The allocations coturn's log holds under the receiver's TURN user name.
  std::size_t receiver_allocations() const {
    const auto log = coturn->log_text();
    std::size_t count = 0;
    for (std::size_t start = 0; start < log.size();) {
      auto end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + start, end - start);
      count += line.find(receiver->id) != std::string_view::npos &&
               line.find("ALLOCATE processed, success") != std::string_view::npos;
      start = end + 1;
    }
    return count;
  }

  // The texts of `type` holding `also` the receiver has sent the server.
  std::size_t receiver_sent(const std::string& type, const std::string& also = {}) const {
    std::size_t count = 0;
    for (const auto& text : server->texts_of(receiver->id)) {
      const auto message = nlohmann::json::parse(text, nullptr, false);
      count += message.is_object() && message.value("type", "") == type && text.find(also) != std::string::npos;
    }
    return count;
  }
};

// The server relays a well-formed offer in the sender's name, as a raw frame that says
// whether the sender proved its device key. Unproven, the receiver neither asks for a
// relay nor answers; proven, the same frame makes it gather through coturn and answer.
TEST_P(WebRtcRelayedOffer, TheReceiverGathersAndAnswersOnlyForAProvenSender) {
  ASSERT_NO_FATAL_FAILURE(start_pair(false));
  const std::string sdp =
      "v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Ufrag123\r\na=ice-pwd:pwd0123456789abcdefghij\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 00:09:12:1B:24:2D:36:3F:48:51:5A:63:6C:75:7E:87:90:99:A2:AB:B4:BD:C6:CF:D8:E1:"
      "EA:F3:FC:05:0E:17\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
      "a=candidate:1 1 udp 2130706431 " + sender_host.ipv4 + " 40000 typ host\r\n";
  const std::string frame = nlohmann::json{{"type", "signal"},
                                           {"from", sender->id},
                                           {"payload", {{"type", "offer"}, {"sdp", sdp}}},
                                           {"from_possession_proven", GetParam().proven}}
                                .dump();
  const std::string outcome = GetParam().proven
                                  ? "accepting incoming WebRTC transfer"
                                  : "ignoring a WebRTC offer from a sender that has not proven its device key";
  // The share module subscribes to the client's events at its next slot check: the frame
  // goes again until the receiver has read one.
  const std::size_t turn_requests = receiver_sent("request_turn"), signals = receiver_sent("signal");
  const std::size_t allocations = receiver_allocations();
  bool read = false;
  for (int round = 0; round < 12 && !read; ++round) {
    server->send_raw(receiver->id, test::RawFrameKind::Text, frame);
    read = receiver_logs(outcome, 5s);
  }
  ASSERT_TRUE(read) << receiver->daemon.stdout_text().substr(0, 30000);

  if (GetParam().proven) {
    EXPECT_TRUE(server->wait_for([&](const auto&) { return receiver_sent("signal", "answer") > signals; }, 60s))
        << receiver->daemon.stdout_text().substr(0, 30000);
    EXPECT_GT(receiver_sent("request_turn"), turn_requests);
    EXPECT_GT(receiver_allocations(), allocations) << coturn->log_text().substr(0, 20000);
    return;
  }
  const auto log = receiver->daemon.stdout_text();
  EXPECT_NE(log.find("not proven its device key from=" + sender->id), std::string::npos) << log.substr(0, 30000);
  // Nothing follows: no relay asked for, no answer, no allocation.
  EXPECT_FALSE(server->wait_for(
      [&](const auto&) { return receiver_sent("request_turn") > turn_requests || receiver_sent("signal") > signals; },
      5s));
  EXPECT_EQ(receiver->daemon.stdout_text().find("accepting incoming WebRTC transfer"), std::string::npos);
  EXPECT_EQ(receiver_allocations(), allocations) << coturn->log_text().substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(Table, WebRtcRelayedOffer,
                         ::testing::Values(RelayedOfferCase{"unproven", false}, RelayedOfferCase{"proven", true}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Table, WebRtcInternet,
    ::testing::Values(InternetCase{"udp_only_to_coturn", true, "webrtc-relay"},
                      InternetCase{"open_nats", false, "webrtc-direct"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::daemon
