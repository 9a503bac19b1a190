// Accounts end to end: two services on the test LAN, each with the account test server
// listening on its own loopback (one server, so both talk to one account service and
// one signaling server), and veltrino-cli on a terminal beside each, the passwords
// typed at its prompt. What the user reads, the exit status and what reached the
// account service are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "cli_terminal.h"
#include "daemon_options.h"
#include "lan_device.h"
#include "support/signaling_test_server.h"
#include "support/sqlite_rows.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;

// The limit handed to the terminal runs and the waits, not a pause: `eventually`, for one, returns
// as soon as its condition holds.
constexpr auto kWait = 60s;

// Sets up two services on separate network namespaces around one account and signaling server.
// Tests drive them through the command line or by direct requests, then compare three views: the
// terminal output, the service's own state, and the requests the server recorded.
class AccountCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    server = test::SignalingTestServer::start();
    for (std::size_t number : {1u, 2u}) {
      auto port = server->listen_in_namespace(lan->netns_path(number));
      ASSERT_TRUE(port) << port.error();
      auto options = daemon_options();
      options.network_namespace = lan->netns_path(number);
      options.env = {{std::string(test::kServerUrlEnv), "http://127.0.0.1:" + std::to_string(*port)}};
      devices.emplace(number, lan_device_start(std::move(options)));
    }
  }

  // Numbers are 1 and 2, as in SetUp; at() throws for any other.
  LanDevice& device(std::size_t number) { return devices.at(number); }
  // Refers into the server object, so it must not be called once a test has reset `server`.
  test::AccountState& account() { return *server->account(); }

  // veltrino-cli with `args` on a terminal beside service `number`; each of `passwords`
  // is typed at the next password prompt.
  CliRun cli(std::size_t number, std::vector<std::string> args,
             std::vector<std::string> passwords = {}) {
    return cli_on_terminal(device(number).daemon, std::move(args), std::move(passwords), {}, kWait);
  }

  // Counts the requests of both services together. The mutex is held only for the count, and
  // `requests` must not be read without it.
  std::size_t request_count() {
    std::lock_guard lock(account().mutex);
    return account().requests.size();
  }

  static bool shows(const CliRun& run, const std::string& text) { return run.shows(text); }

  // The "token" members of the registrations `id` sent to the signaling server, "" for
  // a registration without one.
  std::vector<std::string> register_tokens(const std::string& id) {
    std::vector<std::string> tokens;
    for (const auto& text : server->texts_of(id)) {
      // Parsing without exceptions turns malformed text into a discarded value, which is no object
      // and is passed over.
      const auto message = nlohmann::json::parse(text, nullptr, false);
      if (message.is_object() && message.value("type", "") == "register") {
        // An absent token is kept as "" rather than left out, so the size of the result counts
        // registrations and its last entry tells whether the latest one was signed in.
        tokens.push_back(message.value("token", ""));
      }
    }
    return tokens;
  }

  nlohmann::json share(LanDevice& device, const nlohmann::json& payload) {
    const auto data = device.request(
        nlohmann::json{{"cmd", "module"}, {"module", "share"}, {"payload", payload}}.dump());
    // A module reply is unwrapped to its payload. Anything else, such as an error, is returned
    // whole, so that a check of "type" fails with the full reply at hand.
    return data.value("type", "") == "module" ? data["payload"] : data;
  }

  // The base64 key `id` registered with the account service.
  std::string public_key_of(const std::string& id) {
    // The first registration that matches `id` wins. When none does, the test is marked as failed
    // but goes on with an empty key.
    for (const auto& sent : account().requests_to("POST", "/auth/devices")) {
      const auto body = nlohmann::json::parse(sent.body, nullptr, false);
      if (body.is_object() && body.value("device_id", "") == id) return body.value("public_key", "");
    }
    ADD_FAILURE() << "no device registration from " << id;
    return {};
  }

  // How many keys the service on `device` has pinned to user `owner`, read from its
  // identity store; -1 when the store cannot be read.
  static int pinned_keys_owned_by(LanDevice& device, const std::string& owner) {
    const auto rows = test::sqlite_rows(device.daemon.data_dir() / "identity.db",
                                        "SELECT count(*) FROM pinned_key WHERE owner_user_id = ?",
                                        {owner});
    // count(*) gives one row with one column, even for no matches; any other shape counts as
    // unreadable, and -1 cannot be confused with "no pins".
    return rows && rows->size() == 1 && rows->front().size() == 1 ? std::stoi(rows->front()[0]) : -1;
  }

  // Checks before it sleeps, so a condition that already holds costs no delay and even a zero
  // limit gets one check. The deadline is looked at only after a failed check, so the result can
  // come about 100 ms late.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  // Members are destroyed in reverse order: the devices go first, while the server and the network
  // they were started on still exist.
  std::optional<test::TestLan> lan;
  std::unique_ptr<test::SignalingTestServer> server;
  std::map<std::size_t, LanDevice> devices;
};

// One long scenario whose steps build on each other: A creates the account, B signs in to it, and
// the contact, pin and push steps need A signed in until the logout. A step cannot be moved or
// removed without checking what the later ones rely on.
TEST_F(AccountCli, RegisterSignInDevicesContactsPushAndSignOut) {
  auto& a = device(1);
  auto& b = device(2);

  // Mismatched passwords never reach the service.
  auto mismatched = cli(1, {"register", "--email", "a@x.test"}, {"one", "two"});
  EXPECT_EQ(mismatched.status, 1) << mismatched.output;
  EXPECT_TRUE(shows(mismatched, "Error: passwords do not match")) << mismatched.output;
  // Zero covers both services, so it also shows that neither contacts the account service before
  // anyone signs in.
  EXPECT_EQ(request_count(), 0u);

  auto registered = cli(1, {"register", "--email", "a@x.test"}, {"pw-a", "pw-a"});
  EXPECT_EQ(registered.status, 0) << registered.output;
  EXPECT_TRUE(shows(registered, "Account created. Signed in as a@x.test")) << registered.output;
  {
    const auto sent = account().requests_to("POST", "/auth/register");
    ASSERT_EQ(sent.size(), 1u);
    const auto body = nlohmann::json::parse(sent[0].body);
    // Comparing the whole object also catches a member that should not be there.
    EXPECT_EQ(body, (nlohmann::json{{"device_id", a.id}, {"email", "a@x.test"}, {"password", "pw-a"}}));
    // nlohmann::json sorts its keys, so the comparison above cannot see the order of the members;
    // the raw text shows that device_id was sent first.
    EXPECT_EQ(sent[0].body.find("{\"device_id\""), 0u);
    // Registration comes before there is a token to send; the device registration that follows it
    // must carry one.
    EXPECT_FALSE(sent[0].headers.contains("authorization"));
    const auto devices_sent = account().requests_to("POST", "/auth/devices");
    ASSERT_EQ(devices_sent.size(), 1u);
    EXPECT_TRUE(devices_sent[0].headers.at("authorization").starts_with("Bearer "));
    const auto device_body = nlohmann::json::parse(devices_sent[0].body);
    EXPECT_EQ(device_body["app"], "share");
    EXPECT_EQ(device_body["platform"], "linux");
    EXPECT_EQ(device_body["device_id"], a.id);
    EXPECT_EQ(device_body["display_name"], a.display_name);
    // A 32-byte key takes 44 characters in padded base64: eleven groups of four.
    EXPECT_EQ(device_body["public_key"].get<std::string>().size(), 44u);
    EXPECT_EQ(devices_sent[0].body.find("{\"app\":"), 0u);
    EXPECT_EQ(account().requests_to("GET", "/contacts").size(), 1u);
  }
  // A may have registered with the signaling server before signing in, without a token, so the
  // last registration is examined and not the first.
  ASSERT_TRUE(server->wait_for([&](const auto&) {
    const auto tokens = register_tokens(a.id);
    return !tokens.empty() && !tokens.back().empty();
  }, kWait));

  // A wrong password on B, then the right one.
  auto wrong = cli(2, {"login", "--email", "a@x.test"}, {"nope"});
  EXPECT_EQ(wrong.status, 1) << wrong.output;
  EXPECT_TRUE(shows(wrong, "Error: login failed: server error (401): invalid credentials"))
      << wrong.output;
  // Signing in to A's account is what makes B one of A's own devices in the checks that follow.
  auto signed_in = cli(2, {"login", "--email", "a@x.test"}, {"pw-a"});
  EXPECT_EQ(signed_in.status, 0) << signed_in.output;

  // A sees B on the LAN and through the signaling server, as its own device.
  auto own_on_both = [](const nlohmann::json& listed) {
    return listed.value("source", "") == "both" && listed.value("own_device", false);
  };
  ASSERT_TRUE(a.lists(b.id, own_on_both, kWait)) << a.snapshot_devices().dump();
  auto listed = cli(1, {"devices", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  // Cuts off whatever the terminal shows after the list. Without a "]" the search gives npos, npos
  // + 1 wraps to 0, and the empty text fails to parse, so the check below reports the output.
  const auto list = nlohmann::json::parse(listed.output.substr(0, listed.output.find_last_of(']') + 1),
                                          nullptr, false);
  ASSERT_TRUE(list.is_array()) << listed.output;
  std::size_t seen = 0;
  for (const auto& entry : list) {
    if (entry.value("id", "") != b.id) continue;
    ++seen;
    EXPECT_EQ(entry["source"], "both");
    EXPECT_EQ(entry["own_device"], true);
  }
  // B is reachable in two ways but must be one entry with source "both", not one entry for each
  // way.
  EXPECT_EQ(seen, 1u) << listed.output;
  auto linked = cli(1, {"devices", "--linked"});
  EXPECT_EQ(linked.status, 0) << linked.output;
  EXPECT_TRUE(shows(linked, a.display_name)) << linked.output;
  EXPECT_TRUE(shows(linked, b.display_name)) << linked.output;

  // Contacts.
  const auto friend_id = account().add_user("b@x.test", "pw-b");
  // The plus sign in this address serves the search below, where it has to be percent-encoded.
  account().add_user("c+d@x.test", "pw-c");
  auto added = cli(1, {"contacts", "add", "b@x.test"});
  EXPECT_EQ(added.status, 0) << added.output;
  EXPECT_TRUE(shows(added, "Contact added.")) << added.output;
  auto contacts = cli(1, {"contacts", "list"});
  EXPECT_EQ(contacts.status, 0) << contacts.output;
  EXPECT_TRUE(shows(contacts, "b@x.test")) << contacts.output;
  auto trusted = cli(1, {"contacts", "trust", "b@x.test"});
  EXPECT_TRUE(shows(trusted, "Contact trusted.")) << trusted.output;
  auto trust_sent = account().requests_to("PUT", "/contacts/" + friend_id);
  ASSERT_FALSE(trust_sent.empty());
  // Compares the raw body, so the request must carry this one member and nothing else.
  EXPECT_EQ(trust_sent.back().body, R"({"auto_trust":true})");
  auto untrusted = cli(1, {"contacts", "trust", "b@x.test", "--off"});
  EXPECT_TRUE(shows(untrusted, "Contact untrusted.")) << untrusted.output;
  // The list is fetched again, as the earlier result is a copy that lacks the new request; back()
  // is then the request made by "--off".
  trust_sent = account().requests_to("PUT", "/contacts/" + friend_id);
  EXPECT_EQ(trust_sent.back().body, R"({"auto_trust":false})");
  auto searched = cli(1, {"contacts", "search", "c+d@x.test"});
  EXPECT_EQ(searched.status, 0) << searched.output;
  EXPECT_TRUE(shows(searched, "c+d@x.test")) << searched.output;
  {
    std::lock_guard lock(account().mutex);
    bool encoded = false;
    for (const auto& request : account().requests)
      encoded = encoded || request.target == "/contacts/search?email=c%2Bd%40x.test";
    EXPECT_TRUE(encoded);
  }
  auto unknown = cli(1, {"contacts", "search", "nobody@x.test"});
  // No match has its own exit status, 2, apart from the 1 that the failures in this test give.
  EXPECT_EQ(unknown.status, 2) << unknown.output;
  EXPECT_TRUE(shows(unknown, "No user found with that email.")) << unknown.output;

  // The account service now names B's key as b's. A file from B makes A look the key's
  // owner up and pin it to b; removing b as a contact forgets that pin.
  const auto b_key = public_key_of(b.id);
  {
    std::lock_guard lock(account().mutex);
    account().key_owners[b_key] = friend_id;
  }
  const test::TempDir files("acct-files");
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before the send below names it.
  std::ofstream(files / "for-a.txt") << "a file from b's device";
  const auto offered = share(b, {{"cmd", "send"}, {"device_id", a.id},
                                 {"file", (files / "for-a.txt").string()}});
  // The reply says only that the transfer has begun; it is cancelled further down, once the pins
  // have been checked.
  ASSERT_EQ(offered.value("type", ""), "transfer_started") << offered.dump();
  const auto pins_of_friend = [&] { return pinned_keys_owned_by(a, friend_id); };
  // The pin is not there as soon as B's send returns, because A must first look up the owner of
  // the key; hence the polling.
  ASSERT_TRUE(eventually([&] { return pins_of_friend() == 1; }, kWait))
      << "A did not pin B's key to b";
  auto removed = cli(1, {"contacts", "remove", "b@x.test"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_TRUE(shows(removed, "Contact removed.")) << removed.output;
  EXPECT_EQ(account().requests_to("DELETE", "/contacts/" + friend_id).size(), 1u);
  // Checked without waiting: the pins have to be gone by the time the remove command has returned.
  EXPECT_EQ(pins_of_friend(), 0) << "b's pinned keys are still on A";
  const auto cancelled = share(b, {{"cmd", "cancel_transfer"}, {"transfer_id", offered.value("transfer_id", "")}});
  EXPECT_NE(cancelled.value("type", ""), "error") << cancelled.dump();

  // Push.
  auto pushed = cli(1, {"push", "register", "T"});
  EXPECT_EQ(pushed.status, 0) << pushed.output;
  EXPECT_TRUE(shows(pushed, "Push token registered (fcm)")) << pushed.output;
  {
    std::lock_guard lock(account().mutex);
    ASSERT_EQ(account().push_registrations.size(), 1u);
    EXPECT_EQ(account().push_registrations[0].device_id, a.id);
    EXPECT_EQ(account().push_registrations[0].push_token, "T");
    EXPECT_EQ(account().push_registrations[0].platform, "fcm");
  }

  // Signing out.
  const auto registrations_before = register_tokens(a.id).size();
  a.poll(500ms);  // what was sent before the sign-out
  // Dropping the earlier events leaves only announcements from the logout onwards to be searched.
  a.events.clear();
  auto out = cli(1, {"logout"});
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_TRUE(shows(out, "Signed out.")) << out.output;
  const auto logout_sent = account().requests_to("POST", "/auth/logout");
  ASSERT_EQ(logout_sent.size(), 1u);
  EXPECT_FALSE(logout_sent[0].headers.contains("authorization"));
  auto who = cli(1, {"whoami"});
  EXPECT_TRUE(shows(who, "Not signed in.")) << who.output;
  // Every device is announced again as not this account's: B's last announcement and
  // the list say so. (Announcements made while the reconnect ran still show the flag
  // the tables held then.)
  EXPECT_TRUE(a.wait_for([&](const nlohmann::json& event) {
    return is_device_event(event, "device_found", b.id) && event["device"]["own_device"] == false;
  }, kWait)) << nlohmann::json(a.events).dump();
  // Collects announcements that arrive after the first match, since the verdict rests on the last
  // one for B.
  a.poll(500ms);
  std::optional<nlohmann::json> last;
  for (const auto& event : a.events) {
    if (is_device_event(event, "device_found", b.id)) last = event;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["device"]["own_device"], false) << nlohmann::json(a.events).dump();
  for (const auto& listed : a.snapshot_devices()) EXPECT_EQ(listed["own_device"], false);
  ASSERT_TRUE(server->wait_for([&](const auto&) {
    const auto tokens = register_tokens(a.id);
    return tokens.size() > registrations_before && tokens.back().empty();
  }, kWait));

  // Signed out, nothing is sent.
  const auto before = request_count();
  auto refused = cli(1, {"push", "register", "T"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(shows(refused, "Error: sign-in required")) << refused.output;
  EXPECT_EQ(request_count(), before);
}

// Each failure of a sign-in is recorded under its own code.
TEST_F(AccountCli, ASignInFailureIsRecordedByItsCause) {
  auto& a = device(1);
  account().add_user("a@x.test", "pw-a");
  // With no status the server answers by itself and the wrong password is the cause; the other
  // rows force its answer. The 401 row expects another code than the plain wrong password, so the
  // message has to count as well as the status.
  const struct {
    std::optional<unsigned> status;
    std::string body;
    std::string code;
  } cases[] = {
      {std::nullopt, "", "auth.invalid_credentials"},
      {401, R"({"message":"token expired"})", "auth.token_expired"},
      {500, R"({"message":"database down"})", "auth.server_error"},
  };
  for (const auto& c : cases) {
    {
      // The lock is confined to this block, so it is not held while the service's request is being
      // answered.
      std::lock_guard lock(account().mutex);
      if (c.status) {
        account().forced_routes["/auth/login"] = test::ForcedAnswer{c.status, c.body};
      } else {
        // Removes a forced answer so that the real login handling applies; erasing a route that is
        // not there does nothing.
        account().forced_routes.erase("/auth/login");
      }
    }
    const auto reply =
        a.request(R"({"cmd":"auth_login","email":"a@x.test","password":"wrong"})");
    EXPECT_EQ(reply["type"], "error") << reply.dump();
    EXPECT_EQ(reply["record"]["code"], c.code) << reply.dump();
  }
  // The service gone.
  server.reset();
  // The password is right this time, so the unreachable server is the only cause left for the
  // failure.
  const auto reply = a.request(R"({"cmd":"auth_login","email":"a@x.test","password":"pw-a"})");
  EXPECT_EQ(reply["record"]["code"], "auth.network") << reply.dump();
  EXPECT_TRUE(reply.value("message", "").starts_with("login failed: HTTP error: ")) << reply.dump();
}

}  // namespace
}  // namespace orb::daemon
