// A file sent to a device on another network: two services, each on a LAN of its own
// behind a NAT router of the test internet, meet through the signaling server on the
// wan (https with a test CA), which hands out credentials for coturn on the wan. The
// sender swaps QUIC candidates with the receiver over signaling and reaches it through
// both NATs, or over the TURN relay when the routers are symmetric; the receiver's
// user accepts the offer over IPC, and the file arrives whole over QUIC. When the server
// refuses the relay behind symmetric routers, the send fails and its record says why.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "share_lan_fixture.h"
#include "support/coturn_server.h"
#include "support/signaling_test_server.h"
#include "support/test_internet.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTurnSecret = "internet-secret";
constexpr const char* kRelayRefusal = "relay quota used up";

struct InternetCase {
  const char* name;
  test::Nat nat;
  // The punched candidate's kind; null: no connection, the server refuses the relay.
  const char* kind;
};

class ShareInternet : public ShareLan, public ::testing::WithParamInterface<InternetCase> {
 protected:
  void SetUp() override {
    auto created = test::TestInternet::create();
    ASSERT_TRUE(created) << created.error();
    internet.emplace(std::move(*created));
    auto turn_host = internet->add_server("turn");
    ASSERT_TRUE(turn_host) << turn_host.error();
    auto turn = test::CoturnServer::start(test::CoturnOptions{*turn_host, kTurnSecret});
    ASSERT_TRUE(turn) << turn.error();
    coturn.emplace(std::move(*turn));
    const auto relay = coturn->udp_address_v4();
    const std::string relay_text = relay.address().to_string() + ":" + std::to_string(relay.port());

    auto signal_host = internet->add_server("signal");
    ASSERT_TRUE(signal_host) << signal_host.error();
    auto options = test::SignalingTestServer::Options::on_internet(signal_host->ipv4, relay_text, kTurnSecret);
    if (GetParam().kind == nullptr) options.refuse_turn = kRelayRefusal;
    server = test::SignalingTestServer::start(options);
    auto port = server->listen_in_namespace(signal_host->netns_path(), 0, signal_host->ipv4);
    ASSERT_TRUE(port) << port.error();
    ca_file = folder.path() / "ca.pem";
    std::ofstream(ca_file) << server->authority().ca_certificate_pem;
    const std::string url = "https://" + signal_host->ipv4 + ":" + std::to_string(*port);

    for (const auto number : {kSender, kReceiver}) {
      auto lan = internet->add_lan(GetParam().nat);
      ASSERT_TRUE(lan) << lan.error();
      // Like a home router, each drops what the wan sends it unasked.
      auto guarded = internet->namespaces().run_expecting_success(
          internet->router(*lan).namespace_name,
          {"nft", "add table inet guard; add chain inet guard input { type filter hook input priority 0; }; "
                  "add rule inet guard input iifname wan0 ct state new drop"});
      ASSERT_TRUE(guarded) << guarded.error();
      auto host = internet->add_device(*lan);
      ASSERT_TRUE(host) << host.error();
      start_on(number, *host,
               {{std::string(test::kServerUrlEnv), url},
                {"VELTRINO_TEST_CA_FILE", ca_file.native()},
                {"VELTRINO_LOG", "debug"}});
    }
    ASSERT_TRUE(sender().lists(receiver().id, is_remote, 90s)) << sender().daemon.diagnostics();
  }

  static bool is_remote(const nlohmann::json& device) { return device.value("source", "") == "remote"; }

  // ShareLan's start, on a device of the test internet.
  void start_on(std::size_t number, const test::InternetHost& host, test::EnvChanges env) {
    auto options = daemon_options();
    options.network_namespace = host.netns_path();
    options.env = std::move(env);
    auto& device = devices.emplace(number, lan_device_start(std::move(options))).first->second;
    data_dirs[number] = device.daemon.folders().data;
    homes[number] = device.daemon.folders().home;
    const auto saved = save_dir(number);
    fs::create_directories(saved);
    const auto set = device.request(
        nlohmann::json{{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", saved.string()}}.dump());
    EXPECT_NE(set.value("type", ""), "error") << set.dump();
  }

  std::optional<test::TestInternet> internet;
  std::optional<test::CoturnServer> coturn;
  std::unique_ptr<test::SignalingTestServer> server;
  test::TempDir folder{"vt-internet-ca"};
  fs::path ca_file;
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
  const auto punched = sent_log.find("QUIC connection established by punching an exchanged candidate");
  ASSERT_NE(punched, std::string::npos) << sent_log.substr(0, 20000);
  const auto line_end = sent_log.find('\n', punched);
  EXPECT_NE(sent_log.substr(punched, line_end - punched).find(GetParam().kind), std::string::npos)
      << sent_log.substr(punched, line_end - punched);
  EXPECT_NE(receiver().daemon.stdout_text().find("accepted a punched QUIC connection"), std::string::npos);
}

// Unpaired devices: the receiver never punches back, so behind NATs that drop what
// they were not asked for only the relay carries the connection.
INSTANTIATE_TEST_SUITE_P(Table, ShareInternet,
                         ::testing::Values(InternetCase{"port_preserving_unpaired", test::Nat::PortPreserving, "Relayed"},
                                           InternetCase{"symmetric_unpaired", test::Nat::Symmetric, "Relayed"},
                                           InternetCase{"symmetric_relay_refused", test::Nat::Symmetric, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::daemon
