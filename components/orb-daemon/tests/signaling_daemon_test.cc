// Real services on one signaling server of ours: each in a namespace of its own with
// only its loopback, where the server listens through a socket it opened there, so the
// two can meet only through the server. What their clients see is checked: the other
// device announced as remote, the status online, a dropped connection coming back, a
// server that is not there at start, a stop, and what reaches the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "daemon_options.h"
#include "lan_device.h"
#include "support/daemon_process.h"
#include "support/signaling_test_server.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

bool is_connectivity(const nlohmann::json& event, const std::string& status) {
  return event.is_object() && event.value("type", "") == "connectivity_changed" &&
         event.value("connectivity", "") == status;
}

class SignalingDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(0);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    server = test::SignalingTestServer::start();
  }

  // A namespace with only its loopback, and the server listening there.
  std::string room(const std::string& label, bool listening = true) {
    auto name = lan->add_namespace(label);
    EXPECT_TRUE(name) << name.error();
    if (listening) {
      auto port = server->listen_in_namespace(test::TestLan::path_of(*name));
      EXPECT_TRUE(port) << port.error();
      ports[*name] = *port;
    }
    return *name;
  }

  LanDevice& start(const std::string& label, const std::string& room_name, std::uint16_t port) {
    auto options = daemon_options();
    options.network_namespace = test::TestLan::path_of(room_name);
    options.env = {{std::string(test::kServerUrlEnv), "http://127.0.0.1:" + std::to_string(port)},
                   {"VELTRINO_LOG", "debug"}};
    auto daemon = DaemonProcess::start(std::move(options));
    EXPECT_TRUE(daemon) << daemon.error();
    auto client = daemon->connect(20s);
    EXPECT_TRUE(client) << client.error() << daemon->diagnostics();
    auto& device = devices.emplace(label, LanDevice{std::move(*daemon), std::move(*client), {}, {}, {}})
                       .first->second;
    const auto snapshot = device.request(R"({"cmd":"get_snapshot"})")["snapshot"];
    device.id = snapshot["device_id"];
    device.display_name = snapshot["display_name"];
    return device;
  }

  std::string connectivity(LanDevice& device) {
    return device.request(R"({"cmd":"get_snapshot"})")["snapshot"].value("connectivity", "");
  }

  bool eventually_online(LanDevice& device) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (connectivity(device) == "online") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static bool sees_remote(LanDevice& device, const std::string& other) {
    return device.wait_for([&](const nlohmann::json& event) {
      if (!is_device_event(event, "device_found", other)) return false;
      const auto& found = event["device"];
      return found.value("source", "") == "remote" && found.value("platform", "") == "linux";
    });
  }

  std::optional<test::TestLan> lan;
  std::unique_ptr<test::SignalingTestServer> server;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, LanDevice> devices;
};

TEST_F(SignalingDaemons, TwoServicesSeeEachOtherAsRemoteAndReadOnline) {
  const auto first_room = room("a");
  const auto second_room = room("b");
  auto& first = start("first", first_room, ports[first_room]);
  auto& second = start("second", second_room, ports[second_room]);
  ASSERT_TRUE(sees_remote(first, second.id)) << first.daemon.diagnostics();
  ASSERT_TRUE(sees_remote(second, first.id)) << second.daemon.diagnostics();
  EXPECT_TRUE(eventually_online(first));
  EXPECT_TRUE(eventually_online(second));

  // A drop: "connecting", the presence events of the cleared table, then "online".
  first.events.clear();
  server->drop_all();
  ASSERT_TRUE(first.wait_for([](const auto& event) { return is_connectivity(event, "connecting"); }));
  ASSERT_TRUE(first.wait_for([](const auto& event) { return is_connectivity(event, "online"); }));
  std::size_t connecting_at = 0, lost_at = 0, online_at = 0;
  for (std::size_t i = 0; i < first.events.size(); ++i) {
    const auto& event = first.events[i];
    if (is_connectivity(event, "connecting") && connecting_at == 0) connecting_at = i + 1;
    if (is_device_event(event, "device_lost", second.id) && lost_at == 0) lost_at = i + 1;
    if (is_connectivity(event, "online") && online_at == 0) online_at = i + 1;
  }
  EXPECT_LT(connecting_at, lost_at);
  EXPECT_LT(lost_at, online_at);
  first.events.clear();
  ASSERT_TRUE(sees_remote(first, second.id));

  // A visibility change goes to the server over the live connection.
  first.request(R"({"cmd":"set_visibility","mode":"none"})");
  ASSERT_TRUE(server->wait_for(
      [&](const auto&) {
        for (const auto& text : server->texts_of(first.id)) {
          if (text.find(R"("type":"update_visibility")") != std::string::npos &&
              text.find(R"("visibility":"none")") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s));

  // A stop: the other service loses it.
  second.events.clear();
  ASSERT_TRUE(first.daemon.send_signal(SIGTERM));
  ASSERT_TRUE(first.daemon.wait_exit(20s));
  ASSERT_TRUE(second.wait_for([&](const auto& event) { return is_device_event(event, "device_lost", first.id); }));

  // Nothing the services sent to the server, and no TURN secret, appears in their logs.
  for (auto* device : {&first, &second}) {
    const auto output = device->daemon.stdout_text() + device->daemon.stderr_text();
    EXPECT_NE(output.find("registered with signaling server"), std::string::npos);
    EXPECT_EQ(output.find(R"("type":"register")"), std::string::npos);
    EXPECT_EQ(output.find(R"("type":"prove_possession")"), std::string::npos);
    EXPECT_EQ(output.find(server->turn_secret()), std::string::npos);
  }
}

TEST_F(SignalingDaemons, AServerDownAtStartIsReachedByTheRetry) {
  const auto quiet_room = room("c", false);
  // The port the server will listen on there once it is up.
  const auto port = server->port();
  auto& device = start("late", quiet_room, port);
  EXPECT_EQ(connectivity(device), "server_unreachable");
  auto listening = server->listen_in_namespace(test::TestLan::path_of(quiet_room), port);
  ASSERT_TRUE(listening) << listening.error();
  ASSERT_TRUE(device.wait_for([](const auto& event) { return is_connectivity(event, "online"); }))
      << device.daemon.diagnostics();
  EXPECT_TRUE(eventually_online(device));
}

}  // namespace
}  // namespace orb::daemon
