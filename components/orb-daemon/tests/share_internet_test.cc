// A file sent to a device on another network: two services, each on a LAN of its own
// behind a NAT router of the test internet, meet through the signaling server on the
// wan (https with a test CA), which hands out credentials for coturn on the wan. The
// sender swaps QUIC candidates with the receiver over signaling and reaches it through
// both NATs, or over the TURN relay when the routers are symmetric or the devices are
// not paired (the receiver then does not punch back); the receiver's user accepts the
// offer over IPC, and the file arrives whole over QUIC. When the server refuses the
// relay behind symmetric routers, the send fails and its record says why.
//
// Beside them, offers that the test relays itself to a real receiver through the server,
// as if from devices that are not there, and the answers the server recorded from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "share_lan_fixture.h"
#include "support/coturn_server.h"
#include "support/seeded_pairing.h"
#include "support/signaling_test_server.h"
#include "support/test_internet.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTurnSecret = "internet-secret";
constexpr const char* kRelayRefusal = "relay quota used up";
constexpr const char* kPunchedLine = "QUIC connection established by punching an exchanged candidate";
constexpr const char* kPunchBackLine = "punching back to open this device's NAT for an offering peer";

// The wan side of the test internet, and services placed on LANs of their own behind it.
class InternetRig : public ShareLan {
 protected:
  // With `relay_over_tls` the server hands out coturn's TLS listener alone, and coturn
  // holds a leaf of the same test CA as the server, which the services trust.
  void start_internet(std::optional<std::string> refuse_turn = std::nullopt, bool relay_over_tls = false) {
    auto created = test::TestInternet::create();
    ASSERT_TRUE(created) << created.error();
    internet.emplace(std::move(*created));
    auto turn_host = internet->add_server("turn");
    ASSERT_TRUE(turn_host) << turn_host.error();
    auto signal_host = internet->add_server("signal");
    ASSERT_TRUE(signal_host) << signal_host.error();

    const std::string relay_text = turn_host->ipv4 + ":" + std::to_string(test::CoturnServer::kPort);
    auto options = test::SignalingTestServer::Options::on_internet(signal_host->ipv4, relay_text, kTurnSecret);
    options.refuse_turn = std::move(refuse_turn);
    if (relay_over_tls) {
      options.certificate_names.push_back(turn_host->ipv4);
      options.ice_servers = {
          {{"turns:" + turn_host->ipv4 + ":" + std::to_string(test::CoturnServer::kTlsPort) + "?transport=tcp"}, true}};
    }
    server = test::SignalingTestServer::start(options);
    auto port = server->listen_in_namespace(signal_host->netns_path(), 0, signal_host->ipv4);
    ASSERT_TRUE(port) << port.error();
    ca_file = folder.path() / "ca.pem";
    std::ofstream(ca_file) << server->authority().ca_certificate_pem;
    url = "https://" + signal_host->ipv4 + ":" + std::to_string(*port);

    test::CoturnOptions coturn_options{*turn_host, kTurnSecret};
    if (relay_over_tls) {
      coturn_options.tls =
          test::TlsIdentityPem{server->authority().server_certificate_pem, server->authority().server_key_pem};
    }
    auto turn = test::CoturnServer::start(coturn_options);
    ASSERT_TRUE(turn) << turn.error();
    coturn.emplace(std::move(*turn));
  }

  // coturn still allocates, but nothing sent to a relayed address reaches it.
  void drop_relay_ports() {
    auto dropped = internet->namespaces().run_expecting_success(
        coturn->options().host.namespace_name,
        {"nft", "add table inet relay; add chain inet relay input { type filter hook input priority 0; }; "
                "add rule inet relay input udp dport 49152-65535 drop"});
    ASSERT_TRUE(dropped) << dropped.error();
  }

  // A device alone on a new LAN behind a router that, like a home router, drops what
  // the wan sends it unasked.
  tl::expected<test::InternetHost, std::string> place_device(test::Nat nat) {
    auto lan = internet->add_lan(nat);
    if (!lan) return tl::unexpected(lan.error());
    auto guarded = internet->namespaces().run_expecting_success(
        internet->router(*lan).namespace_name,
        {"nft", "add table inet guard; add chain inet guard input { type filter hook input priority 0; }; "
                "add rule inet guard input iifname wan0 ct state new drop"});
    if (!guarded) return tl::unexpected(guarded.error());
    routers.push_back(internet->router(*lan).namespace_name);
    return internet->add_device(*lan);
  }

  // ShareLan's start, on a device of the test internet, on the data folder seeded for
  // `number` when there is one.
  void start_on(std::size_t number, const test::InternetHost& host, test::EnvChanges more_env = {}) {
    auto options = daemon_options();
    options.network_namespace = host.netns_path();
    options.env = {{std::string(test::kServerUrlEnv), url},
                   {"VELTRINO_TEST_CA_FILE", ca_file.native()},
                   {"VELTRINO_LOG", "debug"}};
    for (auto& change : more_env) options.env.push_back(std::move(change));
    if (auto seeded = data_dirs.find(number); seeded != data_dirs.end()) options.folders.data = seeded->second;
    auto& device = devices.emplace(number, lan_device_start(std::move(options))).first->second;
    data_dirs[number] = device.daemon.folders().data;
    homes[number] = device.daemon.folders().home;
    const auto saved = save_dir(number);
    fs::create_directories(saved);
    const auto set = device.request(
        nlohmann::json{{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", saved.string()}}.dump());
    EXPECT_NE(set.value("type", ""), "error") << set.dump();
  }

  // The sender and the receiver, each recording the other as paired before it starts.
  void seed_pairing() {
    for (const auto number : {kSender, kReceiver}) data_dirs[number] = std::make_shared<test::TempDir>("vt-data");
    auto seeded = test::seed_paired_identities(data_dirs[kSender]->path(), data_dirs[kReceiver]->path());
    ASSERT_TRUE(seeded) << seeded.error();
    seeded_ids = {{kSender, seeded->first.device_id}, {kReceiver, seeded->second.device_id}};
  }

  // Polls the service's log until it holds `text`; false after `limit`.
  static bool logs(LanDevice& device, std::string_view text, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (device.daemon.stdout_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      device.poll(200ms);
    }
    return true;
  }

  std::optional<test::TestInternet> internet;
  std::optional<test::CoturnServer> coturn;
  std::unique_ptr<test::SignalingTestServer> server;
  test::TempDir folder{"vt-internet-ca"};
  fs::path ca_file;
  std::string url;
  // The routers' namespaces, in the order place_device made them.
  std::vector<std::string> routers;
  // The identities seed_pairing made, by device number.
  std::map<std::size_t, std::string> seeded_ids;
};

enum class Relay { Open, PortsDropped, Refused, OverTls };

struct InternetCase {
  const char* name;
  test::Nat nat;
  bool paired;
  Relay relay;
  // The punched candidate's kind; null: no connection, the server refuses the relay.
  const char* kind;
};

class ShareInternet : public InternetRig, public ::testing::WithParamInterface<InternetCase> {
 protected:
  void SetUp() override {
    const auto& param = GetParam();
    start_internet(param.relay == Relay::Refused ? std::optional<std::string>(kRelayRefusal) : std::nullopt,
                   param.relay == Relay::OverTls);
    if (HasFatalFailure()) return;
    if (param.relay == Relay::PortsDropped) drop_relay_ports();
    if (param.paired) seed_pairing();
    if (HasFatalFailure()) return;
    for (const auto number : {kSender, kReceiver}) {
      auto host = place_device(param.nat);
      ASSERT_TRUE(host) << host.error();
      start_on(number, *host);
      // The service took the seeded identity instead of making one.
      if (param.paired) {
        EXPECT_EQ(devices.at(number).id, seeded_ids[number]);
      }
    }
    ASSERT_TRUE(sender().lists(receiver().id, is_remote, 90s)) << sender().daemon.diagnostics();
  }

  static bool is_remote(const nlohmann::json& device) { return device.value("source", "") == "remote"; }
};

TEST_P(ShareInternet, AnAcceptedFileArrivesWholeOverTheExchangedQuicConnection) {
  if (GetParam().kind == nullptr) {
    // Neither NAT lets a punch through and there is no relay: the send fails
    // with the refusal in its record, and no offer reaches the receiver.
    const auto source = sender_files() / "near.bin";
    write_random(source, 64 * 1024, 45);
    const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
    ASSERT_FALSE(id.empty());
    const auto failed = wait_share(sender(), "transfer_failed", id, 300s);
    const auto& entries = failed["record"]["journal"]["entries"];
    ASSERT_TRUE(entries.is_array()) << failed.dump();
    std::map<std::string, nlohmann::json> by_method;
    for (const auto& entry : entries) by_method[entry["method"].value("addr", "")] = entry["outcome"];
    ASSERT_TRUE(by_method.contains("(relayed candidate)")) << failed.dump();
    EXPECT_EQ(by_method["(relayed candidate)"].value("type", ""), "skipped") << failed.dump();
    EXPECT_EQ(by_method["(relayed candidate)"].value("reason", ""),
              std::string("no TURN credentials: relay denied by server (") + kRelayRefusal + ")")
        << failed.dump();
    ASSERT_TRUE(by_method.contains("(exchanged candidates)")) << failed.dump();
    EXPECT_EQ(by_method["(exchanged candidates)"].value("type", ""), "failed") << failed.dump();
    EXPECT_EQ(by_method["(exchanged candidates)"].value("code", ""), "connect.quic_failed") << failed.dump();
    receiver().poll(500ms);
    for (const auto& event : receiver().events) {
      EXPECT_FALSE(share_event(event, "incoming_transfer")) << "an offer reached the receiver";
    }
    return;
  }
  const auto source = sender_files() / "far.bin";
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
  write_random(source, kSize, 44);
  const auto id = start_send({{"cmd", "send"}, {"file", source.string()}});
  ASSERT_FALSE(id.empty());
  const auto rid = accept();
  ASSERT_FALSE(rid.empty()) << sender().daemon.stdout_text().substr(0, 20000);

  wait_share(sender(), "transfer_complete", id, 300s);
  wait_share(receiver(), "transfer_complete", rid, 300s);
  const auto arrived = save_dir(kReceiver) / "far.bin";
  EXPECT_EQ(hash_of(arrived), hash_of(source));
  for (auto [device, own] : {std::pair{&sender(), id}, std::pair{&receiver(), rid}}) {
    const auto row = history_row(*device, own);
    EXPECT_EQ(row.value("status", ""), "completed") << row.dump();
    EXPECT_EQ(row.value("transport", ""), "quic") << row.dump();
  }
  const auto sent_log = sender().daemon.stdout_text();
  const auto punched = sent_log.find(kPunchedLine);
  ASSERT_NE(punched, std::string::npos) << sent_log.substr(0, 20000);
  const auto line_end = sent_log.find('\n', punched);
  EXPECT_NE(sent_log.substr(punched, line_end - punched).find(GetParam().kind), std::string::npos)
      << sent_log.substr(punched, line_end - punched);
  const auto received_log = receiver().daemon.stdout_text();
  EXPECT_NE(received_log.find("accepted a punched QUIC connection"), std::string::npos);
  // The receiver punches back at a paired sender only, whatever its NAT; a TURN server
  // reached over TLS alone gives the sender no server-reflexive candidate to punch back at.
  const bool punched_back = GetParam().paired && GetParam().relay != Relay::OverTls;
  EXPECT_EQ(received_log.find(kPunchBackLine) != std::string::npos, punched_back)
      << received_log.substr(0, 20000);
}

// Unpaired devices: the receiver never punches back, so behind NATs that drop what they
// were not asked for only the relay carries the connection. Paired ones behind
// port-preserving routers punch both NATs open, with no relay to fall back on; behind
// symmetric ones the punch-back opens nothing the sender can reach, and the relay carries it.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareInternet,
    ::testing::Values(
        InternetCase{"port_preserving_paired_relay_dropped", test::Nat::PortPreserving, true, Relay::PortsDropped,
                     "ServerReflexive"},
        InternetCase{"port_preserving_unpaired", test::Nat::PortPreserving, false, Relay::Open, "Relayed"},
        InternetCase{"symmetric_paired", test::Nat::Symmetric, true, Relay::Open, "Relayed"},
        InternetCase{"symmetric_paired_relay_over_tls", test::Nat::Symmetric, true, Relay::OverTls, "Relayed"},
        InternetCase{"symmetric_unpaired", test::Nat::Symmetric, false, Relay::Open, "Relayed"},
        InternetCase{"symmetric_relay_refused", test::Nat::Symmetric, true, Relay::Refused, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });


// One receiver on a LAN behind a port-preserving router, sent offers that the test has
// the server relay to it from devices that do not exist; the server records what the
// receiver signals back to each of them.
class InjectedOffers : public InternetRig {
 protected:
  void SetUp() override {
    start_internet();
    if (HasFatalFailure()) return;
    auto placed = place_device(test::Nat::PortPreserving);
    ASSERT_TRUE(placed) << placed.error();
    host = *placed;
    start_on(kReceiver, host, receiver_env());
    // Registered, proven, and holding the server's TURN credentials, so answers carry a relay.
    ASSERT_TRUE(server->wait_for(
        [&](const auto& records) {
          for (const auto& record : records) {
            if (record.device_id == receiver().id && record.proven && record.open) return true;
          }
          return false;
        },
        60s));
    ASSERT_TRUE(logs(receiver(), "STUN/TURN configuration for QUIC candidate gathering changed"))
        << receiver().daemon.stdout_text();
  }

  virtual test::EnvChanges receiver_env() const { return {}; }

  // An offer from `peer`, relayed as the server relays signals; `proven` is whether the
  // server says the sender proved its key. It offers a public server-reflexive
  // candidate, which a punch-back would aim at.
  void offer_from(const std::string& peer, bool proven = true) {
    const nlohmann::json offer = {
        {"type", "signal"},
        {"from", peer},
        {"from_possession_proven", proven},
        {"payload",
         {{"type", "quic_candidates_offer"},
          {"more", false},
          {"candidates",
           {{{"addr", "198.19.250.7:40001"}, {"kind", "server_reflexive"}},
            {{"addr", "10.250.0.7:40001"}, {"kind", "host"}}}}}}};
    server->send_raw(receiver().id, test::RawFrameKind::Text, offer.dump());
  }

  // The candidate messages the receiver signalled to `peer`, in order.
  std::vector<nlohmann::json> replies_to(const std::string& peer) {
    std::vector<nlohmann::json> replies;
    for (const auto& text : server->texts_of(receiver().id)) {
      auto message = nlohmann::json::parse(text, nullptr, false);
      if (!message.is_object() || message.value("type", "") != "signal" || message.value("to", "") != peer) continue;
      replies.push_back(message["payload"]);
    }
    return replies;
  }

  // Waits until the receiver signalled `count` messages to `peer`; what it signalled.
  std::vector<nlohmann::json> wait_replies(const std::string& peer, std::size_t count) {
    server->wait_for([&](const auto&) { return replies_to(peer).size() >= count; }, 60s);
    return replies_to(peer);
  }

  // The receiver's log lines holding both texts.
  std::vector<std::string> log_lines(std::string_view text, std::string_view also) {
    std::vector<std::string> found;
    std::istringstream log(receiver().daemon.stdout_text());
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  test::InternetHost host;
};

constexpr const char* kInFlightWarn =
    "not answering a candidate offer: this device is already answering as many as it will at once";

TEST_F(InjectedOffers, TheResponderAnswersWithinItsLimitsAndPunchesBackOnlyAtProvenPeers) {
  // In front: a pre-gathered set without its relay answers at once with more to come,
  // and one end marker brings the relayed candidate.
  const std::string warm_peer = "00000000-0000-4000-8000-00000000a001";
  const auto foreground = receiver().request(R"({"cmd":"set_app_foreground","foreground":true})");
  EXPECT_NE(foreground.value("type", ""), "error") << foreground.dump();
  ASSERT_TRUE(logs(receiver(), "pre-gathered this device's QUIC candidates")) << receiver().daemon.stdout_text();
  offer_from(warm_peer);
  auto warm = wait_replies(warm_peer, 2);
  ASSERT_EQ(warm.size(), 2u) << nlohmann::json(warm).dump();
  EXPECT_EQ(warm[0].value("type", ""), "quic_candidates_answer") << warm[0].dump();
  EXPECT_TRUE(warm[0].value("more", false)) << warm[0].dump();
  EXPECT_FALSE(warm[0]["candidates"].empty()) << warm[0].dump();
  EXPECT_EQ(warm[1].value("type", ""), "quic_candidates_more") << warm[1].dump();
  EXPECT_FALSE(warm[1].value("more", true)) << warm[1].dump();
  // An end marker that ran out of the 5 s would come empty.
  const auto& trickled = warm[1]["candidates"];
  EXPECT_TRUE(std::any_of(trickled.begin(), trickled.end(),
                          [](const auto& candidate) { return candidate.value("kind", "") == "relayed"; }))
      << warm[1].dump();
  EXPECT_FALSE(log_lines("answering from this device's pre-gathered endpoints; its relay follows", warm_peer).empty());
  const auto background = receiver().request(R"({"cmd":"set_app_foreground","foreground":false})");
  EXPECT_NE(background.value("type", ""), "error") << background.dump();
  ASSERT_TRUE(logs(receiver(), "dropping this device's warm QUIC endpoints; they will be released once idle"))
      << receiver().daemon.stdout_text();

  // Five at once, with nothing warm: four are answered, the fifth only logged. coturn
  // answers nothing until the fifth has come, so the gather keeps all four in flight.
  const std::string busy_peer = "00000000-0000-4000-8000-00000000a002";
  const auto& turn_namespace = coturn->options().host.namespace_name;
  auto held = internet->namespaces().run_expecting_success(
      turn_namespace, {"nft", "add table inet hold; add chain inet hold input { type filter hook input priority 0; }; "
                              "add rule inet hold input udp dport 3478 drop"});
  ASSERT_TRUE(held) << held.error();
  for (int i = 0; i < 5; ++i) offer_from(busy_peer);
  const bool warned = logs(receiver(), kInFlightWarn);
  auto released = internet->namespaces().run_expecting_success(turn_namespace, {"nft", "delete table inet hold"});
  ASSERT_TRUE(released) << released.error();
  ASSERT_TRUE(warned) << receiver().daemon.stdout_text();
  auto busy = wait_replies(busy_peer, 4);
  EXPECT_EQ(busy.size(), 4u) << nlohmann::json(busy).dump();
  for (const auto& answer : busy) {
    EXPECT_EQ(answer.value("type", ""), "quic_candidates_answer") << answer.dump();
    EXPECT_FALSE(answer.value("more", true)) << answer.dump();
  }

  // Answered either way; the gate is asked only about a peer the server vouches for.
  struct ProofCase {
    std::string peer;
    bool proven;
    const char* refusal;
  };
  const ProofCase proofs[] = {
      {"00000000-0000-4000-8000-00000000a003", false,
       "not punching back: the relay did not attribute this offer to a proven identity"},
      {"00000000-0000-4000-8000-00000000a004", true,
       "not punching back: this peer is neither a durable pairing nor a device on this account"},
  };
  for (const auto& proof : proofs) {
    offer_from(proof.peer, proof.proven);
    const auto answered = wait_replies(proof.peer, 1);
    ASSERT_EQ(answered.size(), 1u) << proof.peer;
    EXPECT_EQ(answered[0].value("type", ""), "quic_candidates_answer") << answered[0].dump();
    EXPECT_FALSE(answered[0]["candidates"].empty()) << answered[0].dump();
    ASSERT_TRUE(logs(receiver(), proof.peer)) << proof.peer;
    for (const auto& other : proofs) {
      const auto seen = [&] { return !log_lines(other.refusal, proof.peer).empty(); };
      if (&other == &proof) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!seen() && std::chrono::steady_clock::now() < until) receiver().poll(200ms);
      }
      EXPECT_EQ(seen(), &other == &proof) << proof.peer << " / " << other.refusal;
    }
  }

  // 24 answers in a minute, then an empty one that promises nothing more.
  const std::string eager_peer = "00000000-0000-4000-8000-00000000a005";
  for (std::size_t sent = 1; sent <= 25; ++sent) {
    offer_from(eager_peer);
    const auto answers = wait_replies(eager_peer, sent);
    ASSERT_EQ(answers.size(), sent) << nlohmann::json(answers).dump();
    const auto& last = answers.back();
    EXPECT_EQ(last.value("type", ""), "quic_candidates_answer") << last.dump();
    EXPECT_FALSE(last.value("more", true)) << last.dump();
    EXPECT_EQ(last["candidates"].empty(), sent == 25) << sent << ": " << last.dump();
  }
  EXPECT_FALSE(
      log_lines("refusing to answer a candidate offer: this peer is over its budget", eager_peer).empty());

  // Nothing came late: no fifth answer to the busy peer, one end marker to the warm one.
  EXPECT_EQ(replies_to(busy_peer).size(), 4u);
  EXPECT_EQ(replies_to(warm_peer).size(), 2u);
}


// The same receiver with a warm tick and a retirement grace short enough to watch.
class WarmEndpoints : public InjectedOffers {
 protected:
  static constexpr int kTickMs = 300;

  test::EnvChanges receiver_env() const override {
    return {{"VELTRINO_TEST_WARM_TICK_MS", std::to_string(kTickMs)}, {"VELTRINO_TEST_RETIRE_GRACE_MS", "1000"}};
  }

  // Counts, on the receiver's router, the 28-byte datagrams (UDP length 36) bound for
  // the STUN server from inside: the NAT refreshes, a Binding indication each.
  void count_refreshes() {
    auto counted = internet->namespaces().run_expecting_success(
        routers.at(0), {"nft", "add table inet warm; add chain inet warm forward { type filter hook forward priority 0; }; "
                               "add rule inet warm forward oifname wan0 udp dport 3478 udp length 36 counter"});
    ASSERT_TRUE(counted) << counted.error();
  }

  std::uint64_t refreshes() {
    auto listed = internet->namespaces().run_expecting_success(routers.at(0), {"nft", "list chain inet warm forward"});
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) return 0;
    const auto at = listed->find("counter packets ");
    EXPECT_NE(at, std::string::npos) << *listed;
    return at == std::string::npos ? 0 : std::stoull(listed->substr(at + 16));
  }

  // The local address:port of every UDP socket in the receiver's namespace.
  std::set<std::string> udp_sockets() {
    auto listed = internet->namespaces().run_expecting_success(host.namespace_name, {"ss", "-u", "-a", "-n", "-H"});
    EXPECT_TRUE(listed) << listed.error();
    std::set<std::string> found;
    if (!listed) return found;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string state, recv_q, send_q, local;
      if (fields >> state >> recv_q >> send_q >> local) found.insert(local);
    }
    return found;
  }

  // Polls the receiver's router until `done` holds of the count; false after a minute.
  bool refreshes_reach(const std::function<bool(std::uint64_t)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done(refreshes())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      receiver().poll(100ms);
    }
    return true;
  }
};

TEST_F(WarmEndpoints, InFrontTheEndpointsAreRefreshedEachTickAndBehindTheyAreReleasedAfterTheGrace) {
  count_refreshes();
  const auto before = udp_sockets();
  const auto foreground = receiver().request(R"({"cmd":"set_app_foreground","foreground":true})");
  EXPECT_NE(foreground.value("type", ""), "error") << foreground.dump();
  ASSERT_TRUE(logs(receiver(), "pre-gathered this device's QUIC candidates")) << receiver().daemon.stdout_text();
  std::set<std::string> warm;
  for (const auto& socket : udp_sockets()) {
    if (!before.contains(socket)) warm.insert(socket);
  }
  ASSERT_FALSE(warm.empty()) << "no new UDP socket after the pre-gather";
  // One server-reflexive endpoint here: a tick sends one refresh, so three ticks pass.
  const auto first = refreshes();
  ASSERT_TRUE(refreshes_reach([&](std::uint64_t count) { return count >= first + 3; }))
      << receiver().daemon.stdout_text();

  const auto background = receiver().request(R"({"cmd":"set_app_foreground","foreground":false})");
  EXPECT_NE(background.value("type", ""), "error") << background.dump();
  ASSERT_TRUE(logs(receiver(), "dropping this device's warm QUIC endpoints; they will be released once idle"))
      << receiver().daemon.stdout_text();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto open = [&] {
    std::set<std::string> left;
    for (const auto& socket : udp_sockets()) {
      if (warm.contains(socket)) left.insert(socket);
    }
    return left;
  };
  while (!open().empty() && std::chrono::steady_clock::now() < deadline) receiver().poll(200ms);
  EXPECT_TRUE(open().empty()) << nlohmann::json(open()).dump();
  // Closed sockets send nothing: the count stands over the next ticks.
  const auto stopped = refreshes();
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kTickMs));
  EXPECT_EQ(refreshes(), stopped);
}

}  // namespace
}  // namespace orb::daemon
