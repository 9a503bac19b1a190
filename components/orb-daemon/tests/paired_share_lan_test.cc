// What a pairing changes for transfers on the test LAN: the two services pair by PIN
// through our signaling server (listening on loopback inside each device's namespace),
// then send over the LAN. A paired sender's file still waits as an offer until the
// receiving user turns auto-accept on for it; a receiver that comes back with a new
// key under the same id is refused by the sender, which pinned the old one.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "orb/identity/device_secret_store.h"
#include "share_lan_fixture.h"
#include "support/netns_child.h"
#include "support/signaling_test_server.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PairedShareLan : public ShareLan {
 protected:
  void SetUp() override {
    server = test::SignalingTestServer::start();
    make_lan(2);
    for (const auto number : {kSender, kReceiver}) {
      auto port = server->listen_in_namespace(lan->netns_path(number));
      ASSERT_TRUE(port) << port.error();
      env[number] = {{std::string(test::kServerUrlEnv), "http://127.0.0.1:" + std::to_string(*port)}};
    }
    start(kSender, env[kSender]);
    start(kReceiver, env[kReceiver]);
    ASSERT_TRUE(sees(sender(), receiver().id));
    ASSERT_TRUE(sees(receiver(), sender().id));
  }

  static std::optional<nlohmann::json> event_of(LanDevice& device, const std::string& type) {
    std::optional<nlohmann::json> found;
    device.wait_for([&](const nlohmann::json& event) {
      if (event.value("type", "") != type) return false;
      found = event;
      return true;
    }, 90s);
    return found;
  }

  // Until the device holds a proven connection to the server.
  bool online(LanDevice& device) {
    return server->wait_for([&](const auto& records) {
      for (const auto& record : records) {
        if (record.device_id == device.id && record.open && record.proven) return true;
      }
      return false;
    }, 90s);
  }

  // Pairs the two services through their clients, both users saying yes.
  void pair() {
    ASSERT_TRUE(online(sender()) && online(receiver()));
    const auto created = sender().request(R"({"cmd":"pin_create"})");
    ASSERT_EQ(created.value("type", ""), "pin_created") << created.dump();
    const auto joined =
        receiver().request(nlohmann::json{{"cmd", "pin_join"}, {"pin", created["pin"]}}.dump());
    ASSERT_EQ(joined.value("type", ""), "pin_pairing") << joined.dump();
    for (auto* device : {&sender(), &receiver()}) {
      auto ready = event_of(*device, "pin_sas_ready");
      ASSERT_TRUE(ready);
      const auto confirm = nlohmann::json{{"cmd", "pin_confirm_sas"},
                                          {"device_id", (*ready)["peer_device_id"]},
                                          {"matches", true}}.dump();
      // The words take one answer: the same confirmation again finds nothing waiting.
      EXPECT_EQ(device->request(confirm).value("type", ""), "ok");
      EXPECT_EQ(device->request(confirm).value("message", ""),
                "no pairing on this device is waiting for those words");
    }
    for (auto* device : {&sender(), &receiver()}) {
      auto result = event_of(*device, "pin_pairing_result");
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->value("error", nlohmann::json()).is_null()) << result->dump();
    }
  }

  test::RunResult cli(LanDevice& device, std::vector<std::string> args) {
    test::EnvChanges cli_env = {{"VELTRINO_DATA_DIR", device.daemon.data_dir().string()},
                                {"XDG_RUNTIME_DIR", device.daemon.runtime_dir().string()}};
    auto run = test::NetnsChild::run({VELTRINO_CLI_PATH, std::move(args), cli_env, std::nullopt, device.daemon.pid()},
                                     30s);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : test::RunResult{};
  }

  std::unique_ptr<test::SignalingTestServer> server;
  std::map<std::size_t, test::EnvChanges> env;
};

TEST_F(PairedShareLan, APairedSenderWaitsUntilAutoAcceptAndIsRefusedByANewKey) {
  pair();
  if (HasFatalFailure()) return;

  const auto first = sender_files() / "first.raw";
  write_random(first, 300 * 1024 + 5, 1);
  const auto waiting = start_send({{"cmd", "send"}, {"file", first.string()}});
  const auto offer = next_offer();
  EXPECT_EQ(offer["offer"]["sender_device_id"], sender().id);
  EXPECT_EQ(count_share(receiver(), "transfer_auto_accepted", ""), 0u);
  const auto rejected = share(receiver(), {{"cmd", "reject"}, {"transfer_id", offer["transfer_id"]}});
  EXPECT_NE(rejected.value("type", ""), "error") << rejected.dump();

  const auto turned = cli(receiver(), {"paired", "auto-accept", sender().id, "on"});
  ASSERT_EQ(turned.status, test::ExitStatus::exited(0)) << turned.stdout_text << turned.stderr_text;
  const auto second = sender_files() / "second.raw";
  write_random(second, 700 * 1024 + 3, 2);
  const auto unasked = start_send({{"cmd", "send"}, {"file", second.string()}});
  wait_share(sender(), "transfer_complete", unasked);
  std::optional<nlohmann::json> auto_accepted;
  receiver().wait_for([&](const auto& e) {
    auto_accepted = share_event(e, "transfer_auto_accepted");
    return auto_accepted.has_value();
  }, 60s);
  ASSERT_TRUE(auto_accepted) << nlohmann::json(receiver().events).dump().substr(0, 3000);
  wait_share(receiver(), "transfer_complete", auto_accepted->value("transfer_id", ""));
  EXPECT_EQ(hash_of(save_dir(kReceiver) / "second.raw"), hash_of(second));

  // The receiver comes back under its id with a new key: the sender, which holds the
  // paired key, ends the send and no offer reaches the receiver.
  // (Without its secrets folder the service would make a new identity, id and all, so
  // the device's secret is replaced instead. It comes back without QUIC, so the send
  // runs over the byte stream, whose handshake ends it as a recipient mismatch. A QUIC
  // dial would refuse the key inside its own handshake, as ShareLan's pairing-key case
  // checks, and whether a send dials QUIC depends on how soon discovery vouches for the
  // new address.)
  const auto old_id = receiver().id;
  receiver().daemon.kill_and_reap();
  std::array<std::uint8_t, 32> fresh{};
  std::mt19937 random(11);
  for (auto& byte : fresh) byte = static_cast<std::uint8_t>(random());
  auto secrets = identity::file_secret_store(data_dirs[kReceiver]->path() / identity::kSecretsFolderName);
  ASSERT_TRUE(secrets->store(old_id, std::span<const std::uint8_t, 32>(fresh)));
  auto without_quic = env[kReceiver];
  without_quic.emplace_back("VELTRINO_TEST_NO_QUIC", "1");
  start(kReceiver, without_quic);
  ASSERT_EQ(receiver().id, old_id);
  ASSERT_TRUE(sees(sender(), receiver().id));
  taken_offers.clear();
  const auto third = sender_files() / "third.raw";
  write_random(third, 64 * 1024, 3);
  const auto refused = start_send({{"cmd", "send"}, {"file", third.string()}});
  const auto failed = wait_share(sender(), "transfer_failed", refused, 90s);
  EXPECT_NE(failed.dump().find("transfer.recipient_mismatch"), std::string::npos) << failed.dump();
  receiver().poll(500ms);
  for (const auto& event : receiver().events) {
    EXPECT_FALSE(share_event(event, "incoming_transfer")) << "an offer reached the new key";
  }
  (void)waiting;
}

}  // namespace
}  // namespace orb::daemon
