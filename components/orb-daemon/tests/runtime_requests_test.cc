// What clients see of the runtime through a real orb-daemon: the snapshot, settings that
// survive a restart, and the requests whose subsystems answer in local-only mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon_options.h"
#include "support/daemon_process.h"
#include "support/diag_upload_opener.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

// Returns once the socket is there, so that a test can connect right away. The explicit move at
// the end is needed because the process sits inside the result object, where a plain return would
// try to copy it.
DaemonProcess start(test::DaemonOptions options = daemon_options()) {
  auto daemon = DaemonProcess::start(std::move(options));
  EXPECT_TRUE(daemon) << daemon.error();
  auto ready = daemon->wait_for_socket(10s);
  EXPECT_TRUE(ready) << ready.error();
  return std::move(*daemon);
}

// Strips the envelope and returns the data part. If the request itself fails, the failure is
// recorded here and the caller gets a null value.
nlohmann::json request(test::IpcClient& client, const std::string& line) {
  auto reply = client.request(line);
  EXPECT_TRUE(reply) << reply.error();
  return reply ? reply->json["data"] : nlohmann::json();
}

// Ends the service by its own shutdown command and insists on exit code 0. It has to have ended
// before another run starts on the same folders; the process object stays with the caller, who
// passes it to sharing_folders_of().
void stop(DaemonProcess& daemon) {
  auto client = daemon.connect();
  ASSERT_TRUE(client);
  request(*client, R"({"cmd":"shutdown"})");
  ASSERT_EQ(daemon.wait_exit(10s), test::ExitStatus::exited(0)) << daemon.diagnostics();
}

TEST(RuntimeRequests, SnapshotsCountUpAndTellTheTruthAboutLocalOnlyMode) {
  auto daemon = start();
  auto client = daemon.connect();
  ASSERT_TRUE(client);
  const auto first = request(*client, R"({"cmd":"get_snapshot"})");
  const auto second = request(*client, R"({"cmd":"get_snapshot"})");
  ASSERT_EQ(first["type"], "snapshot") << first.dump();
  const auto& snapshot = first["snapshot"];
  EXPECT_EQ(snapshot["seq"], 0);
  // The count goes up by one for each snapshot taken, starting at 0.
  EXPECT_EQ(second["snapshot"]["seq"], 1);
  EXPECT_EQ(snapshot["connectivity"], "server_unreachable");
  EXPECT_EQ(snapshot["visibility"], "everyone");
  EXPECT_EQ(snapshot["auth"]["signed_in"], false);
  EXPECT_TRUE(snapshot["devices"].empty());
  ASSERT_EQ(snapshot["modules"].size(), 1u);
  EXPECT_EQ(snapshot["modules"][0]["module"], "share");

  std::vector<std::string> names;
  for (const auto& entry : snapshot["health"]["subsystems"])
    names.push_back(entry["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // These have to be among the names, but others may be there too, so a new subsystem does not
  // break the test as long as the list stays sorted.
  for (const char* name : {"ble", "device_reaper", "discovery_forwarder", "ipc_accept", "network",
                           "visibility_burst_timer"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // No signaling client is connected, so no forwarder is supervised.
  EXPECT_EQ(std::find(names.begin(), names.end(), "signaling_forwarder"), names.end());

  const std::string device_id = snapshot["device_id"];
  // The length of a UUID as text: 32 hex digits and 4 dashes.
  EXPECT_EQ(device_id.size(), 36u);
  stop(daemon);
  auto again = start(daemon_options().sharing_folders_of(daemon));
  auto second_client = again.connect();
  ASSERT_TRUE(second_client);
  const auto restarted = request(*second_client, R"({"cmd":"get_snapshot"})");
  // The device id is kept in the folders and survives, while the snapshot count belongs to the run
  // and begins at 0 again.
  EXPECT_EQ(restarted["snapshot"]["device_id"], device_id);
  EXPECT_EQ(restarted["snapshot"]["seq"], 0);
}

TEST(RuntimeRequests, SettingsRoundTripAndSurviveARestart) {
  auto daemon = start();
  {
    // Lives in a block of its own so that this connection is closed before the service is stopped.
    auto client = daemon.connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(request(*client, R"({"cmd":"set_setting","key":"locale","value":"de"})")["type"],
              "ok");
    EXPECT_EQ(request(*client, R"({"cmd":"get_setting","key":"locale"})"),
              nlohmann::json::parse(R"({"type":"setting_value","key":"locale","value":"de"})"));
    // A key that was never set is answered with a null value and not with an error.
    EXPECT_EQ(request(*client, R"({"cmd":"get_setting","key":"never_set"})")["value"], nullptr);
  }
  stop(daemon);
  auto again = start(daemon_options().sharing_folders_of(daemon));
  auto client = again.connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(request(*client, R"({"cmd":"get_setting","key":"locale"})")["value"], "de");
}

TEST(RuntimeRequests, AVisibilityChangeReachesEveryConnectedClient) {
  auto daemon = start();
  auto setter = daemon.connect();
  auto watcher = daemon.connect();
  ASSERT_TRUE(setter && watcher);
  // The reply proves that the service is already serving the watcher's connection. Without this
  // exchange the change could come before the watcher is registered, and its event would be
  // missed.
  EXPECT_EQ(request(*watcher, R"({"cmd":"auth_status"})")["type"], "auth_status_result");
  const auto reply = request(*setter, R"({"cmd":"set_visibility","mode":"none"})");
  EXPECT_NE(reply["type"], "error") << reply.dump();
  // Without a signaling connection the change is announced by a reconnect attempt.
  auto line = watcher->read_line(5s);
  ASSERT_TRUE(line);
  const auto event = nlohmann::json::parse(*line);
  // The watcher asked for nothing, so the line it reads has to be a pushed event and not a reply.
  EXPECT_EQ(event["kind"], "event");
  EXPECT_EQ(event["data"]["type"], "connectivity_changed");
  const auto snapshot = request(*watcher, R"({"cmd":"get_snapshot"})");
  EXPECT_EQ(snapshot["snapshot"]["visibility"], "none");
}

TEST(RuntimeRequests, RequestsOfSubsystemsNotReachableAnswerWithTheirRules) {
  auto daemon = start();
  auto client = daemon.connect();
  ASSERT_TRUE(client);
  // A message that ends in ": " is taken as a beginning, since the rest is the text of the network
  // error and may vary; any other message has to match in full.
  struct Case {
    std::string line;
    std::string message;
    std::optional<std::string> code;  // of the failure record, when one is carried
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"pin_create"})", "not connected to signaling server", "signal.server_unreachable"},
      {R"({"cmd":"pin_join","pin":"123456"})", "not connected to signaling server",
       "signal.server_unreachable"},
      {R"({"cmd":"pin_confirm_sas","device_id":"6f1c1a2e-8d4b-4c1a-9a43-3f2b6f7a9d10","matches":true})",
       "no pairing on this device is waiting for those words", std::nullopt},
      // Nothing listens at the account service's address.
      {R"({"cmd":"auth_login","email":"a@example.com","password":"pw"})", "login failed: HTTP error: ",
       "auth.network"},
      {R"({"cmd":"my_devices"})", "sign-in required", std::nullopt},
      {R"({"cmd":"contacts_list"})", "sign-in required", std::nullopt},
      {R"({"cmd":"register_push_token","token":"t","platform":"linux"})", "sign-in required",
       std::nullopt},
      {R"({"cmd":"build_diag_report","note":null})", test::diag_report_failure_without_test_key(),
       std::nullopt},
  };
  // All the requests share one connection, so an error answer must leave it usable for the next
  // one.
  for (const auto& c : cases) {
    const auto reply = request(*client, c.line);
    EXPECT_EQ(reply["type"], "error") << c.line;
    const std::string message = reply.value("message", "");
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.line;
    }
    // A failure with a code comes with its record and a diagnosis. For the others, such as
    // "sign-in required", the record has to be null.
    if (c.code) {
      EXPECT_EQ(reply["record"]["code"], *c.code) << reply.dump();
      EXPECT_TRUE(reply["diagnosis"].is_object()) << reply.dump();
    } else {
      EXPECT_TRUE(reply["record"].is_null()) << reply.dump();
    }
  }
  // The failed login above must not have left anything behind: email and user id are null. Logging
  // out while signed out is still answered with ok.
  EXPECT_EQ(request(*client, R"({"cmd":"auth_status"})"),
            nlohmann::json::parse(
                R"({"type":"auth_status_result","signed_in":false,"email":null,"user_id":null})"));
  EXPECT_EQ(request(*client, R"({"cmd":"auth_logout"})")["type"], "ok");
  EXPECT_EQ(request(*client, R"({"cmd":"set_app_foreground","foreground":true})")["type"], "ok");
}

}  // namespace
}  // namespace orb::daemon
