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
// Tests wait for this text before they read the words or type an answer. They count on the words
// line being printed ahead of it, so that shown_words has something to find once the prompt shows.
const std::string kPrompt = "Type y to pair, anything else refuses: ";

// The words a "Compare these words ..." line shows, or "" before it came.
std::string shown_words(std::string_view output) {
  static const std::regex line("Compare these words with the other device: ([a-z]+ [a-z]+ [a-z]+)");
  std::match_results<std::string_view::const_iterator> found;
  if (!std::regex_search(output.begin(), output.end(), found, line)) return {};
  return found[1].str();
}

// The digits are kept as text, so a PIN such as 012345 keeps its leading zero. An empty result
// means that no PIN has been shown yet, which the tests use as the condition to go on waiting.
std::string shown_pin(std::string_view output) {
  static const std::regex line("Your pairing PIN: ([0-9]+)");
  std::match_results<std::string_view::const_iterator> found;
  if (!std::regex_search(output.begin(), output.end(), found, line)) return {};
  return found[1].str();
}

// Each test gets one LAN and one server; start then adds a device with its own namespace, data
// folder and signed-in user. The order of the members matters: they are destroyed in reverse, so
// the services go first, then the server, then the LAN that both use.
class PairingLan : public ::testing::Test {
 protected:
  // service is optional because the entry is created by label, and its data folder filled, before
  // the service can start. data is shared with the service's options, so the folder lasts as long
  // as either holder.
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
    // Only the refresh token comes from the server's account side, where it belongs to this user.
    // The access token saved next to it below is plain text that the server did not issue.
    const auto refresh = server->account()->add_session(proto::uuid_to_string(device.user));
    {
      // The block lets go of the store before the service starts on the same data folder. What is
      // written here is what makes the service come up with an identity and a signed-in user.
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
          // Both words must be in one message. The quotes are part of the search, so "registered"
          // or "refresh_token" does not count: neither has register or token directly between
          // quotes.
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
    // The last value is the process whose network the command joins, so the service must still be
    // running. If the run fails, the test is marked as failed and an empty result is returned,
    // which callers can read without a check of their own.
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

  // The pin_pairing_result the device's client saw, once it came.
  std::optional<nlohmann::json> pairing_result(Device& device) {
    // The return value of wait_for is not needed: on a timeout found stays empty, and the callers
    // assert on that. Only the type is compared, so a test that pairs a device more than once has
    // to keep the results apart itself.
    std::optional<nlohmann::json> found;
    device.service->wait_for([&](const nlohmann::json& event) {
      if (event.value("type", "") != "pin_pairing_result") return false;
      found = event;
      return true;
    }, kWait);
    return found;
  }
  static bool diagnosed_as(const nlohmann::json& result, const std::string& code) {
    return result.contains("diagnosis") && result["diagnosis"].is_object() &&
           result["diagnosis"].value("title_key", "").find(code) != std::string::npos;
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
  // The PIN and the line under it may arrive in separate reads.
  ASSERT_TRUE(creating.wait_for_output(
      [](auto out) {
        return !shown_pin(out).empty() &&
               out.find("Share this PIN with the other device.") != std::string::npos;
      },
      kWait))
      << creating.output() << creator.service->daemon.diagnostics();
  const auto pin = shown_pin(creating.output());

  auto joining = cli_on_pty(joiner, {"pair", pin});
  ASSERT_TRUE(joining.wait_for_text(kPrompt, kWait)) << joining.output() << joiner.service->daemon.diagnostics();
  ASSERT_TRUE(creating.wait_for_text(kPrompt, kWait)) << creating.output() << creator.service->daemon.diagnostics();
  const auto words = shown_words(joining.output());
  // Without this check the next one would prove little: if neither side had shown words, two empty
  // strings would compare equal.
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
    // The server shares this map with the test, so the key is copied out under the mutex and used
    // after the lock is released.
    std::lock_guard lock(server->net_observe()->mutex);
    creator_key = server->net_observe()->device_keys[creator.service->id];
  }
  auto store = identity::identity_store_open(*joiner.data / identity::kIdentityDbFileName);
  ASSERT_TRUE(store);
  auto owner = identity::identity_store_get_pinned_key(*store, creator_key);
  // Two questions in one: whether the lookup worked, and whether it found a pin for this key.
  // Hence the two stars when the owner is read below.
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ(**owner, proto::uuid_to_string(creator.user));

  // The PIN as a number of its own anywhere in what either service wrote.
  const std::regex as_number("(^|[^0-9])" + pin + "([^0-9]|$)");
  // The digits must stand alone: with PIN 123456, "pin=123456," matches and "91234567" does not,
  // so a longer number that happens to contain the digits is no false alarm. start asks for debug
  // logging, so detailed lines are searched too.
  for (auto* device : {&creator, &joiner}) {
    EXPECT_FALSE(std::regex_search(device->service->daemon.everything_logged(), as_number))
        << device->label << " logged the PIN";
  }
}

// The creator in the interactive mode: its PIN pop-up, then the words pop-up, whose
// confirm key pairs.
TEST_F(PairingLan, TheInteractiveModesWordsPopUpConfirmsAPairing) {
  auto& creator = start("creator");
  auto& joiner = start("joiner");
  ASSERT_TRUE(registered(creator) && registered(joiner));

  auto ui = cli_on_pty(creator, {"interactive"});
  // Keys are typed only once the main screen shows. In this mode a key acts by itself, so p and
  // later y are sent without the carriage return that the command line's prompt is given.
  ASSERT_TRUE(ui.wait_for_text("Devices", kWait)) << ui.output();
  ASSERT_TRUE(ui.type("p"));
  // The PIN the server gave the creator.
  std::string pin;
  // Keeps looking until a pin_created has reached the creator. The PIN is taken from the server's
  // records so that the pop-up is checked against what was sent and not against itself.
  ASSERT_TRUE(server->wait_for([&](const auto& records) {
    for (const auto& record : records) {
      if (record.device_id != creator.service->id) continue;
      for (const auto& text : record.received) {
        auto message = nlohmann::json::parse(text, nullptr, false);
        if (message.is_object() && message.value("type", "") == "pin_created") pin = message.value("pin", "");
      }
    }
    return !pin.empty();
  }, kWait));
  ASSERT_TRUE(ui.wait_for_text(pin, kWait)) << ui.output();

  auto joining = cli_on_pty(joiner, {"pair", pin});
  ASSERT_TRUE(joining.wait_for_text(kPrompt, kWait)) << joining.output();
  const auto words = shown_words(joining.output());
  ASSERT_TRUE(ui.wait_for_text("Do these words match?", kWait)) << ui.output();
  // Takes the first and the last word: "amber fox river" gives "amber" and "river". Each is
  // searched for by itself, so it does not matter how the pop-up spreads the words over its lines.
  for (const auto& word : {words.substr(0, words.find(' ')), words.substr(words.rfind(' ') + 1)}) {
    EXPECT_TRUE(ui.wait_for_text(word, kWait)) << word;
  }
  ASSERT_TRUE(joining.type("y\r"));
  ASSERT_TRUE(ui.type("y"));
  EXPECT_TRUE(joining.wait_for_text("Paired with: " + creator.service->display_name, kWait)) << joining.output();
  auto joined_exit = joining.wait_exit(kWait);
  ASSERT_TRUE(joined_exit);
  EXPECT_EQ(*joined_exit, test::ExitStatus::exited(0));
  auto created = pairing_result(creator);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->value("error", nlohmann::json()).is_null()) << created->dump();
  EXPECT_NE(cli_run(creator, {"paired"}).stdout_text.find(joiner.service->id), std::string::npos);
}

// One failed attempt per run, on the command line of both devices; the text after
// "Error: " and the diagnosis of the result each service published.
TEST_F(PairingLan, AFailedPairingEndsBothCommandLinesWithItsReason) {
  struct Case {
    const char* name;
    test::EnvChanges creator_env;
    test::EnvChanges joiner_env;
    bool wrong_pin_let_in;
    // What happens once both show the words (not called when none are shown).
    std::function<void(Device&, test::PtyChild&, test::PtyChild&)> at_words;
    const char* joiner_error;
    const char* creator_error;  // nullptr: the creator's command is not checked
    const char* code;
  };
  const Case cases[] = {
      {"the joiner says no", {}, {}, false,
       [](Device&, test::PtyChild& creating, test::PtyChild& joining) {
         ASSERT_TRUE(joining.type("n\r"));
         (void)creating;
       },
       "Pairing not completed: the words shown on the two devices were not confirmed",
       "Pairing not completed: the other device said the words did not match", "pairing.words_mismatch"},
      {"a wrong PIN let in", {{"VELTRINO_TEST_PAIRING_MESSAGE_MS", "3000"}}, {}, true, nullptr,
       "Pairing not completed: the PIN did not match",
       "Pairing not completed: the peer did not complete pairing in time", "pairing.pin_invalid"},
      {"the creator is gone after the words", {}, {{"VELTRINO_TEST_PAIRING_WORDS_MS", "4000"}}, false,
       [](Device& creator, test::PtyChild&, test::PtyChild& joining) {
         // The creator is killed before the joiner says yes, so that yes can get no answer. The
         // joiner's time for the words is set to 4000 ms in this case, which keeps the wait for
         // its timeout short.
         creator.service->daemon.kill_and_reap();
         ASSERT_TRUE(joining.type("y\r"));
       },
       "Pairing not completed: the peer did not complete pairing in time", nullptr, "pairing.timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the services of the case before. The labels carry the index of the case (c-0 and j-0,
    // then c-1 and j-1) because they also name the namespaces, and the LAN is kept from case to
    // case.
    devices.clear();
    auto& creator = start(std::string("c-") + std::to_string(&c - cases), c.creator_env);
    auto& joiner = start(std::string("j-") + std::to_string(&c - cases), c.joiner_env);
    ASSERT_TRUE(registered(creator) && registered(joiner));

    auto creating = cli_on_pty(creator, {"pair"});
    ASSERT_TRUE(creating.wait_for_output([](auto out) { return !shown_pin(out).empty(); }, kWait))
        << creating.output();
    auto pin = shown_pin(creating.output());
    if (c.wrong_pin_let_in) {
      // Lets the next join through even though its PIN is wrong, so the mismatch has to be found
      // by the devices themselves. The replacement differs from the real PIN in any case: it is
      // 111111, or 222222 if the real one is 111111.
      server->set_pin_room_faults({.admit_next_join = true});
      pin = pin == "111111" ? "222222" : "111111";
    }
    auto joining = cli_on_pty(joiner, {"pair", pin});
    if (c.at_words) {
      ASSERT_TRUE(joining.wait_for_text(kPrompt, kWait)) << joining.output();
      ASSERT_TRUE(creating.wait_for_text(kPrompt, kWait)) << creating.output();
      c.at_words(creator, creating, joining);
      if (c.creator_error) {
        // The creator's command reads its result once its user answered; the answer
        // goes after the result, so the result is what it reports.
        ASSERT_TRUE(pairing_result(creator));
        ASSERT_TRUE(creating.type("y\r"));
      }
    }
    EXPECT_TRUE(joining.wait_for_text(std::string("Error: ") + c.joiner_error, kWait)) << joining.output();
    auto joined_exit = joining.wait_exit(kWait);
    ASSERT_TRUE(joined_exit);
    EXPECT_EQ(*joined_exit, test::ExitStatus::exited(1));
    auto joined = pairing_result(joiner);
    ASSERT_TRUE(joined);
    if (c.creator_error) {
      EXPECT_TRUE(creating.wait_for_text(std::string("Error: ") + c.creator_error, kWait)) << creating.output();
      auto created = pairing_result(creator);
      ASSERT_TRUE(created);
      if (!c.at_words) {
        EXPECT_EQ(shown_words(creating.output()), "") << "words shown after a wrong PIN";
      }
      // With a wrong PIN the code is expected in the joiner's result, as the creator only times
      // out; when the joiner says no, it is expected in the creator's. In the case without
      // creator_error the creator has been killed, so the other branch reads the joiner's.
      EXPECT_TRUE(diagnosed_as(c.wrong_pin_let_in ? *joined : *created, c.code)) << joined->dump() << created->dump();
    } else {
      EXPECT_TRUE(diagnosed_as(*joined, c.code)) << joined->dump();
    }
    // Asked of the joiner because its service is still running in all three cases. A failed
    // attempt must leave no pairing behind.
    EXPECT_TRUE(cli_run(joiner, {"paired"}).stdout_text.find(creator.service->id) == std::string::npos);
  }
}

// The room requests the server refuses, and a peer whose key is short, over a client
// connection.
TEST_F(PairingLan, RefusedRoomRequestsAndShortKeysAreReportedWithTheirCodes) {
  auto& creator = start("creator");
  auto& joiner = start("joiner");
  auto& third = start("third");
  ASSERT_TRUE(registered(creator) && registered(joiner) && registered(third));
  const auto create = [&](Device& device) {
    return device.service->request(R"({"cmd":"pin_create"})");
  };
  const auto join = [&](Device& device, const std::string& pin) {
    return device.service->request(nlohmann::json{{"cmd", "pin_join"}, {"pin", pin}}.dump());
  };
  // A code of nullptr stands for an error that must come without a record. Otherwise the code must
  // be equal, not just contained as in diagnosed_as.
  const auto failed_with = [](const nlohmann::json& reply, const std::string& message, const char* code) {
    EXPECT_EQ(reply.value("message", ""), message) << reply.dump();
    if (code == nullptr) {
      EXPECT_TRUE(!reply.contains("record") || reply["record"].is_null()) << reply.dump();
    } else {
      EXPECT_EQ(reply["record"].value("code", ""), code) << reply.dump();
    }
  };

  server->set_pin_room_faults({.omit_pin = true});
  failed_with(create(creator), "failed to create PIN: server error: missing pin in response", "pairing.pin_conflict");
  server->set_pin_room_faults({});

  const auto pin = create(creator).value("pin", "");
  ASSERT_FALSE(pin.empty());
  failed_with(join(third, "000000"), "failed to join PIN: server error: invalid or expired PIN", "pairing.pin_invalid");
  // Typed with blanks around it, the PIN still opens the room.
  EXPECT_EQ(join(joiner, " " + pin + " ").value("type", ""), "pin_pairing");
  failed_with(join(third, pin), "failed to join PIN: server error: room is full", "pairing.pin_used");
  // With the earlier 000000 this makes five wrong PINs from third. The real PIN after them is
  // refused for the number of attempts and no longer because the room is full, so the attempts
  // take precedence.
  for (int wrong = 0; wrong < 4; ++wrong) join(third, "000000");
  failed_with(join(third, pin), "failed to join PIN: server error: too many PIN attempts",
              "pairing.too_many_attempts");

  // A short key in the room: the joiner starts nothing, the creator's pairing fails.
  server->set_pin_room_faults({.short_key = true});
  // The roles change here: the device named joiner opens the room and the one named creator joins
  // it. So joiner gets the failed result, and creator only an error reply.
  const auto second_pin = create(joiner).value("pin", "");
  ASSERT_FALSE(second_pin.empty());
  creator.service->events.clear();
  failed_with(join(creator, second_pin), "peer announced a device key that is not 32 bytes", nullptr);
  auto refused = pairing_result(joiner);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("error", ""), "the peer's device key is not a 32-byte Ed25519 key");
  // Gives an unwanted result half a second to arrive. The events were cleared just before the
  // join, so one found here is newer than that.
  creator.service->poll(500ms);
  for (const auto& event : creator.service->events) {
    EXPECT_NE(event.value("type", ""), "pin_pairing_result") << "the joiner with a short key reported a pairing";
  }
  server->set_pin_room_faults({});

  // The creator's service goes away with its room.
  const auto last_pin = create(creator).value("pin", "");
  ASSERT_FALSE(last_pin.empty());
  creator.service->daemon.kill_and_reap();
  // The join below must come after the server has noticed that the creator is gone, otherwise the
  // room could still count as open. The condition holds when none of the creator's connections is
  // open any more.
  ASSERT_TRUE(server->wait_for([&](const auto& records) {
    for (const auto& record : records) {
      if (record.device_id == creator.service->id && record.open) return false;
    }
    return true;
  }, kWait));
  failed_with(join(joiner, last_pin), "failed to join PIN: server error: creator disconnected", "pairing.peer_left");
}

TEST_F(PairingLan, WithoutSignalingNoRoomCanBeAskedFor) {
  auto name = lan->add_namespace("alone");
  ASSERT_TRUE(name) << name.error();
  // This service is started by hand instead of through start: the server was not told to listen in
  // its namespace and no user was signed in, so the URL leads to a loopback port without the
  // server behind it. Both requests must fail with the same message and code, so the PIN plays no
  // part.
  auto options = daemon_options();
  options.network_namespace = test::TestLan::path_of(*name);
  options.env = {{std::string(test::kServerUrlEnv), "http://127.0.0.1:9"}};
  auto alone = lan_device_start(std::move(options));
  for (const char* request : {R"({"cmd":"pin_create"})", R"({"cmd":"pin_join","pin":"123456"})"}) {
    const auto reply = alone.request(request);
    EXPECT_EQ(reply.value("message", ""), "not connected to signaling server") << reply.dump();
    EXPECT_EQ(reply["record"].value("code", ""), "signal.server_unreachable") << reply.dump();
  }
}

}  // namespace
}  // namespace orb::daemon
