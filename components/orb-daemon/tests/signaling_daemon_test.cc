// Real services on one signaling server of ours: each in a namespace of its own with
// only its loopback, where the server listens through a socket it opened there, so the
// two can meet only through the server. The same server is their account service
// ("/auth/refresh", "/contacts") and their network-observation endpoint. What their
// clients see is checked: the other device announced as remote, the status online, a
// lost connection coming back, a server that is not there at start, a stop, a sign-in
// left from an earlier run, and what reaches the server; and no secret in any log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "daemon_options.h"
#include "lan_device.h"
#include "orb/identity/account_session.h"
#include "orb/identity/device_secret_store.h"
#include "orb/identity/identity_store.h"
#include "orb/proto/base64.h"
#include "orb/proto/uuid.h"
#include "orb/runtime/device_identity_loading.h"
#include "support/daemon_process.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

// Generous: the sanitizer build on a loaded machine is many times slower.
constexpr auto kWait = 60s;

bool is_connectivity(const nlohmann::json& event, const std::string& status) {
  return event.is_object() && event.value("type", "") == "connectivity_changed" &&
         event.value("connectivity", "") == status;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Everything a service wrote: its console and every file of its log folder.
// The member `name` of every text of `type` that `device` sent to the server.
std::vector<std::string> sent_members(const test::SignalingTestServer& server,
                                      const std::string& device, const std::string& type,
                                      const std::string& name) {
  std::vector<std::string> found;
  for (const auto& text : server.texts_of(device)) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_object() && message.value("type", "") == type && message.contains(name) &&
        message[name].is_string()) {
      found.push_back(message[name]);
    }
  }
  return found;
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

  LanDevice& start(const std::string& label, const std::string& room_name, std::uint16_t port,
                   std::shared_ptr<test::TempDir> data = nullptr) {
    auto options = daemon_options();
    options.network_namespace = test::TestLan::path_of(room_name);
    options.folders.data = std::move(data);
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
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (connectivity(device) == "online") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static bool is_remote_linux(const nlohmann::json& device) {
    return device.value("source", "") == "remote" && device.value("platform", "") == "linux";
  }

  // A device_found event announcing `other` as a remote Linux device.
  static std::function<bool(const nlohmann::json&)> announced_remote(const std::string& other) {
    return [other](const nlohmann::json& event) {
      return is_device_event(event, "device_found", other) && is_remote_linux(event["device"]);
    };
  }

  static bool sees_remote(LanDevice& device, const std::string& other) {
    return device.wait_for(announced_remote(other), kWait);
  }

  // The same, or `other` in the device list: a service may hear of the other one before
  // its client has connected, and that event is never seen.
  static bool knows_remote(LanDevice& device, const std::string& other) {
    return device.lists(other, is_remote_linux, kWait);
  }

  // The server's account requests to `path`, counted.
  std::size_t account_requests(const std::string& path) {
    auto account = server->account();
    std::lock_guard lock(account->mutex);
    std::size_t count = 0;
    for (const auto& request : account->requests) count += request.target == path ? 1 : 0;
    return count;
  }

  // No `secret` in anything `device` logged.
  static void expect_not_logged(LanDevice& device, const std::vector<std::string>& secrets) {
    const auto logged = device.daemon.everything_logged();
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      EXPECT_FALSE(contains(logged, secret)) << "logged: " << secret;
    }
  }

  std::optional<test::TestLan> lan;
  std::unique_ptr<test::SignalingTestServer> server;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, LanDevice> devices;
};

TEST_F(SignalingDaemons, TwoServicesSeeEachOtherThroughLossesAndAStop) {
  const auto first_room = room("a");
  const auto second_room = room("b");
  auto& first = start("first", first_room, ports[first_room]);
  auto& second = start("second", second_room, ports[second_room]);
  ASSERT_TRUE(knows_remote(first, second.id)) << first.daemon.diagnostics();
  ASSERT_TRUE(knows_remote(second, first.id)) << second.daemon.diagnostics();
  EXPECT_TRUE(eventually_online(first));
  EXPECT_TRUE(eventually_online(second));

  // A lost connection, by a close frame or a dropped TCP connection: "connecting", the
  // presence events of the cleared table, then "online" and the other device again.
  const struct {
    const char* name;
    std::function<void()> lose;
  } losses[] = {
      {"closed by the server", [&] { server->close_all(); }},
      {"TCP dropped", [&] { server->drop_all(); }},
  };
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.name);
    first.events.clear();
    loss.lose();
    ASSERT_TRUE(first.wait_for([](const auto& event) { return is_connectivity(event, "connecting"); }, kWait));
    ASSERT_TRUE(first.wait_for([](const auto& event) { return is_connectivity(event, "online"); }, kWait));
    ASSERT_TRUE(sees_remote(first, second.id));
    std::size_t connecting_at = 0, lost_at = 0, online_at = 0, found_at = 0;
    for (std::size_t i = 0; i < first.events.size(); ++i) {
      const auto& event = first.events[i];
      if (is_connectivity(event, "connecting") && connecting_at == 0) connecting_at = i + 1;
      if (is_device_event(event, "device_lost", second.id) && lost_at == 0) lost_at = i + 1;
      if (is_connectivity(event, "online") && online_at == 0) online_at = i + 1;
      if (online_at != 0 && found_at == 0 && is_device_event(event, "device_found", second.id)) {
        found_at = i + 1;
      }
    }
    EXPECT_NE(connecting_at, 0u);
    EXPECT_LT(connecting_at, lost_at);
    EXPECT_LT(lost_at, online_at);
    EXPECT_LT(online_at, found_at);
  }

  // A network-observation challenge: the service signs it and shows itself over its
  // IPv4 loopback on the server's "/net/observe".
  const std::string challenge = proto::base64_standard(std::vector<std::uint8_t>{7, 7, 7, 7});
  server->send_net_challenge(first.id, {challenge});
  ASSERT_TRUE(server->wait_for([&](const auto&) {
    auto observed = server->net_observe();
    std::lock_guard lock(observed->mutex);
    for (const auto& observation : observed->observations) {
      if (observation.device_id == first.id && observation.verified) return true;
    }
    return false;
  }, kWait)) << first.daemon.diagnostics();

  // A visibility change goes to the server over the live connection.
  first.request(R"({"cmd":"set_visibility","mode":"none"})");
  ASSERT_TRUE(server->wait_for([&](const auto&) {
    for (const auto& visibility : sent_members(*server, first.id, "update_visibility", "visibility")) {
      if (visibility == "none") return true;
    }
    return false;
  }, kWait));

  // A send asks the server for TURN credentials; the server grants them to a proven
  // session (the send itself has no way to the other namespace and fails).
  first.request(nlohmann::json{{"cmd", "module"},
                               {"module", "share"},
                               {"payload", {{"cmd", "send_text"}, {"text", "relay me"}, {"device_id", second.id}}}}
                    .dump());
  std::vector<std::string> turn_secrets;
  ASSERT_TRUE(server->wait_for([&](const auto& records) {
    turn_secrets.clear();
    for (const auto& record : records) {
      if (record.device_id != first.id) continue;
      for (const auto& text : record.received) {
        const auto message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object() || message.value("type", "") != "turn_credentials") continue;
        for (const auto& ice : message["ice_servers"]) {
          if (ice.contains("username")) turn_secrets.push_back(ice["username"]);
          if (ice.contains("credential")) turn_secrets.push_back(ice["credential"]);
        }
      }
    }
    return !turn_secrets.empty();
  }, kWait)) << first.daemon.diagnostics();

  // A stop: the other service loses it.
  second.events.clear();
  ASSERT_TRUE(first.daemon.send_signal(SIGTERM));
  ASSERT_TRUE(first.daemon.wait_exit(20s));
  ASSERT_TRUE(second.wait_for(
      [&](const auto& event) { return is_device_event(event, "device_lost", first.id); }, kWait));

  // Nothing the services sent to the server in confidence appears in their logs: no
  // message text, no possession proof, no observation header; nor the TURN user name and
  // credential they were given, nor the server's TURN secret.
  std::vector<std::string> secrets{server->turn_secret()};
  secrets.insert(secrets.end(), turn_secrets.begin(), turn_secrets.end());
  for (auto* device : {&first, &second}) {
    for (const auto& text : server->texts_of(device->id)) {
      if (!contains(text, R"("type":"ping")")) secrets.push_back(text);
    }
    for (const auto& signature : sent_members(*server, device->id, "prove_possession", "signature")) {
      secrets.push_back(signature);
    }
  }
  {
    auto observed = server->net_observe();
    std::lock_guard lock(observed->mutex);
    for (const auto& request : observed->requests) {
      if (auto header = request.headers.find("x-veltrino-net"); header != request.headers.end()) {
        secrets.push_back(header->second.substr(header->second.find(':') + 1));
      }
    }
  }
  for (auto* device : {&first, &second}) {
    EXPECT_TRUE(contains(device->daemon.everything_logged(), "registered with signaling server"));
    expect_not_logged(*device, secrets);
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
  ASSERT_TRUE(device.wait_for([](const auto& event) { return is_connectivity(event, "online"); }, kWait))
      << device.daemon.diagnostics();
  EXPECT_TRUE(eventually_online(device));
}

// A sign-in left by an earlier run, as the service stores one: the device identity in
// identity.db with its key in the secrets folder, and the session's tokens sealed under
// that device's session key. The access token is long expired; the refresh token is one
// the account service knows.
TEST_F(SignalingDaemons, AStoredSignInRegistersWithTheIssuedTokenAndFetchesContacts) {
  const auto user = proto::uuid_new_v4();
  const auto friend_id = proto::uuid_new_v4();
  const std::string stale_access = "access-from-an-earlier-run";
  const std::string stored_refresh = server->account()->add_session(proto::uuid_to_string(user));
  {
    std::lock_guard lock(server->account()->mutex);
    server->account()->contacts_json = nlohmann::json::array(
        {{{"contact_user_id", proto::uuid_to_string(friend_id)},
          {"email", "friend@example.test"},
          {"auto_trust", true}}}).dump();
  }
  auto data = std::make_shared<test::TempDir>("veltrino-data");
  {
    auto store = identity::identity_store_open(*data / identity::kIdentityDbFileName);
    ASSERT_TRUE(store) << store.error().display();
    auto identity = runtime::open_device_identity(*store, *data / identity::kSecretsFolderName,
                                                  "earlier run");
    ASSERT_TRUE(identity) << identity.error().display();
    auto saved = identity::identity_store_save_tokens(*store, stale_access, stored_refresh,
                                                      "user@example.test", user);
    ASSERT_TRUE(saved) << saved.error().display();
  }

  const auto signed_in_room = room("d");
  auto& device = start("signed-in", signed_in_room, ports[signed_in_room], data);
  EXPECT_TRUE(eventually_online(device)) << device.daemon.diagnostics();

  // The stored refresh token was spent, and the register carried a token the service
  // issued since, never the stored access token.
  ASSERT_TRUE(server->wait_for([&](const auto&) {
    return !sent_members(*server, device.id, "register", "token").empty();
  }, kWait)) << device.daemon.diagnostics();
  {
    auto account = server->account();
    std::lock_guard lock(account->mutex);
    EXPECT_FALSE(account->refresh_tokens.contains(stored_refresh));
    const auto tokens = sent_members(*server, device.id, "register", "token");
    for (const auto& token : tokens) {
      EXPECT_NE(token, stale_access);
      EXPECT_TRUE(account->access_tokens.contains(token)) << token;
    }
  }

  // The contacts: fetched at the start, shown to a client, and fetched again after the
  // connection came back.
  ASSERT_TRUE(server->wait_for([&](const auto&) { return account_requests("/contacts") > 0; }, kWait));
  const auto listed = device.request(R"({"cmd":"contacts_list"})");
  ASSERT_EQ(listed.value("type", ""), "contact_list") << listed.dump();
  ASSERT_EQ(listed["contacts"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["contacts"][0].value("user_id", ""), proto::uuid_to_string(friend_id));
  EXPECT_EQ(listed["contacts"][0].value("email", ""), "friend@example.test");
  EXPECT_EQ(listed["contacts"][0].value("auto_trust", false), true);

  const auto fetched_before = account_requests("/contacts");
  device.events.clear();
  server->drop_all();
  ASSERT_TRUE(device.wait_for([](const auto& event) { return is_connectivity(event, "online"); }, kWait));
  ASSERT_TRUE(server->wait_for(
      [&](const auto&) { return account_requests("/contacts") > fetched_before; }, kWait))
      << device.daemon.diagnostics();
  {
    // Every contacts request carried a token the service had issued.
    auto account = server->account();
    std::lock_guard lock(account->mutex);
    for (const auto& request : account->requests) {
      if (request.target != "/contacts") continue;
      const auto authorization = request.headers.find("authorization");
      ASSERT_NE(authorization, request.headers.end());
      EXPECT_TRUE(account->access_tokens.contains(authorization->second.substr(7)))
          << authorization->second;
    }
  }

  // No token, stored or issued, in anything the service logged, also after its stop.
  ASSERT_TRUE(device.daemon.send_signal(SIGTERM));
  ASSERT_TRUE(device.daemon.wait_exit(20s));
  std::vector<std::string> secrets{stale_access, stored_refresh};
  {
    auto account = server->account();
    std::lock_guard lock(account->mutex);
    for (const auto& [token, owner] : account->access_tokens) secrets.push_back(token);
    for (const auto& [token, owner] : account->refresh_tokens) secrets.push_back(token);
    for (const auto& request : account->requests) {
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()) {
        secrets.push_back(body["refresh_token"]);
      }
    }
  }
  expect_not_logged(device, secrets);
  EXPECT_TRUE(contains(device.daemon.everything_logged(), "auth session restored"));
}

}  // namespace
}  // namespace orb::daemon
