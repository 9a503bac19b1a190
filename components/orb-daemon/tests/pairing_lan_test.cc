// Pairing two real services by PIN through our signaling server: each service in a
// namespace of its own, the server listening on loopback inside each, and a signed-in
// user on each device. The command line drives the pairing on a pseudo-terminal as a
// user would; the failures are driven through the client connection or the command
// line, with the server told to go wrong where a test needs it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "daemon_options.h"
#include "lan_device.h"
#include "orb/identity/account_session.h"
#include "orb/identity/identity_store.h"
#include "orb/identity/pinned_keys.h"
#include "orb/proto/base64.h"
#include "orb/proto/uuid.h"
#include "orb/runtime/device_identity_loading.h"
#include "support/daemon_process.h"
#include "support/netns_child.h"
#include "support/pty_child.h"
#include "support/signaling_test_server.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

// Generous: the sanitizer build on a loaded machine is many times slower.
constexpr auto kWait = 90s;
const std::string kPrompt = "Type y to pair, anything else refuses: ";

std::string everything_logged(DaemonProcess& daemon) {
  std::string all = daemon.stdout_text() + daemon.stderr_text();
  const auto logs = daemon.data_dir() / "logs";
  std::error_code ignored;
  if (std::filesystem::is_directory(logs, ignored)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs, ignored)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      all += text.str();
    }
  }
  return all;
}

// The words a "Compare these words ..." line shows, or "" before it came.
std::string shown_words(std::string_view output) {
  static const std::regex line("Compare these words with the other device: ([a-z]+ [a-z]+ [a-z]+)");
  std::match_results<std::string_view::const_iterator> found;
  if (!std::regex_search(output.begin(), output.end(), found, line)) return {};
  return found[1].str();
}

std::string shown_pin(std::string_view output) {
  static const std::regex line("Your pairing PIN: ([0-9]+)");
  std::match_results<std::string_view::const_iterator> found;
  if (!std::regex_search(output.begin(), output.end(), found, line)) return {};
  return found[1].str();
}

class PairingLan : public ::testing::Test {
 protected:
  struct Device {
    std::string label;
    proto::Uuid user;
    std::shared_ptr<test::TempDir> data;
    std::optional<LanDevice> service;
  };

  void SetUp() override {
    auto created = test::TestLan::create(0);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    server = test::SignalingTestServer::start();
  }

  // A device whose user signed in on an earlier run; its service in a namespace of
  // its own with the server on its loopback.
  Device& start(const std::string& label, test::EnvChanges extra = {}) {
    auto& device = devices[label];
    device.label = label;
    device.user = proto::uuid_new_v4();
    device.data = std::make_shared<test::TempDir>("veltrino-data");
    const auto refresh = server->account()->add_session(proto::uuid_to_string(device.user));
    {
      auto store = identity::identity_store_open(*device.data / identity::kIdentityDbFileName);
      EXPECT_TRUE(store) << store.error().display();
      auto identity = runtime::open_device_identity(*store, *device.data / identity::kSecretsFolderName,
                                                    label);
      EXPECT_TRUE(identity) << identity.error().display();
      auto saved = identity::identity_store_save_tokens(*store, "stale-access", refresh,
                                                        label + "@example.test", device.user);
      EXPECT_TRUE(saved) << saved.error().display();
    }
    auto name = lan->add_namespace(label);
    EXPECT_TRUE(name) << name.error();
    auto port = server->listen_in_namespace(test::TestLan::path_of(*name));
    EXPECT_TRUE(port) << port.error();
    auto options = daemon_options();
    options.network_namespace = test::TestLan::path_of(*name);
    options.folders.data = device.data;
    options.env = {{std::string(test::kServerUrlEnv), "http://127.0.0.1:" + std::to_string(*port)},
                   {"VELTRINO_LOG", "debug"}};
    for (auto& change : extra) options.env.push_back(change);
    device.service.emplace(lan_device_start(std::move(options)));
    return device;
  }

  // Until the server holds a proven, token-registered connection of the device.
  bool registered(Device& device) {
    const auto id = device.service->id;
    return server->wait_for([&](const auto& records) {
      for (const auto& record : records) {
        if (record.device_id != id || !record.open || !record.proven) continue;
        for (const auto& text : record.texts) {
          if (text.find("\"register\"") != std::string::npos && text.find("\"token\"") != std::string::npos)
            return true;
        }
      }
      return false;
    }, kWait);
  }

  test::EnvChanges cli_env(Device& device) {
    auto& daemon = device.service->daemon;
    return {{"VELTRINO_DATA_DIR", daemon.data_dir().string()},
            {"XDG_RUNTIME_DIR", daemon.runtime_dir().string()},
            {"HOME", daemon.data_dir().string()}};
  }

  test::PtyChild cli_on_pty(Device& device, std::vector<std::string> args) {
    auto child = test::PtyChild::spawn(
        {VELTRINO_CLI_PATH, std::move(args), cli_env(device), 120, 30, device.service->daemon.pid()});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  test::RunResult cli_run(Device& device, std::vector<std::string> args) {
    auto run = test::NetnsChild::run(
        {VELTRINO_CLI_PATH, std::move(args), cli_env(device), std::nullopt, device.service->daemon.pid()}, 30s);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : test::RunResult{};
  }

  // The "paired" lists of update_pairings the device sent.
  std::vector<nlohmann::json> pairing_updates(Device& device) {
    std::vector<nlohmann::json> found;
    for (const auto& text : server->texts_of(device.service->id)) {
      auto message = nlohmann::json::parse(text, nullptr, false);
      if (message.is_object() && message.value("type", "") == "update_pairings") found.push_back(message["paired"]);
    }
    return found;
  }

  bool pushed_pairing_with(Device& device, const std::string& other) {
    return server->wait_for([&](const auto&) {
      for (const auto& paired : pairing_updates(device)) {
        for (const auto& entry : paired) {
          if (entry.value("device_id", "") == other) return true;
        }
      }
      return false;
    }, kWait);
  }

  std::optional<test::TestLan> lan;
  std::unique_ptr<test::SignalingTestServer> server;
  std::map<std::string, Device> devices;
};

TEST_F(PairingLan, TwoUsersPairOnTheCommandLineAndEachListsTheOther) {
  auto& creator = start("creator");
  auto& joiner = start("joiner");
  ASSERT_TRUE(registered(creator)) << creator.service->daemon.diagnostics();
  ASSERT_TRUE(registered(joiner)) << joiner.service->daemon.diagnostics();

  auto creating = cli_on_pty(creator, {"pair"});
  ASSERT_TRUE(creating.wait_for_output([](auto out) { return !shown_pin(out).empty(); }, kWait))
      << creating.output() << creator.service->daemon.diagnostics();
  const auto pin = shown_pin(creating.output());
  EXPECT_NE(creating.output().find("Share this PIN with the other device."), std::string::npos);

  auto joining = cli_on_pty(joiner, {"pair", pin});
  ASSERT_TRUE(joining.wait_for_text(kPrompt, kWait)) << joining.output() << joiner.service->daemon.diagnostics();
  ASSERT_TRUE(creating.wait_for_text(kPrompt, kWait)) << creating.output() << creator.service->daemon.diagnostics();
  const auto words = shown_words(joining.output());
  ASSERT_FALSE(words.empty()) << joining.output();
  EXPECT_EQ(shown_words(creating.output()), words);

  ASSERT_TRUE(joining.type("y\r"));
  ASSERT_TRUE(creating.type("y\r"));
  const auto paired_line = [](const LanDevice& other) {
    return "Paired with: " + other.display_name + " (" + other.id + ")";
  };
  EXPECT_TRUE(joining.wait_for_text(paired_line(*creator.service), kWait)) << joining.output();
  EXPECT_TRUE(creating.wait_for_text(paired_line(*joiner.service), kWait)) << creating.output();
  auto joined_exit = joining.wait_exit(kWait);
  auto created_exit = creating.wait_exit(kWait);
  ASSERT_TRUE(joined_exit && created_exit);
  EXPECT_EQ(*joined_exit, test::ExitStatus::exited(0));
  EXPECT_EQ(*created_exit, test::ExitStatus::exited(0));

  EXPECT_NE(cli_run(creator, {"paired"}).stdout_text.find(joiner.service->id), std::string::npos);
  EXPECT_NE(cli_run(joiner, {"paired"}).stdout_text.find(creator.service->id), std::string::npos);
  EXPECT_TRUE(pushed_pairing_with(creator, joiner.service->id));
  EXPECT_TRUE(pushed_pairing_with(joiner, creator.service->id));

  // The joiner pinned the creator's key to the creator's account; the creator pinned
  // nothing.
  std::vector<std::uint8_t> creator_key;
  {
    std::lock_guard lock(server->net_observe()->mutex);
    creator_key = server->net_observe()->device_keys[creator.service->id];
  }
  auto store = identity::identity_store_open(*joiner.data / identity::kIdentityDbFileName);
  ASSERT_TRUE(store);
  auto owner = identity::identity_store_get_pinned_key(*store, creator_key);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ(**owner, proto::uuid_to_string(creator.user));

  // The PIN as a number of its own anywhere in what either service wrote.
  const std::regex as_number("(^|[^0-9])" + pin + "([^0-9]|$)");
  for (auto* device : {&creator, &joiner}) {
    EXPECT_FALSE(std::regex_search(everything_logged(device->service->daemon), as_number))
        << device->label << " logged the PIN";
  }
}

}  // namespace
}  // namespace orb::daemon
