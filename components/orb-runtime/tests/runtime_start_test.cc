// The runtime start on a real data directory: what a started runtime holds, what it
// keeps across a restart, what it does without any server, and that a shut-down
// runtime goes away.
#include "orb/account/account_client.h"
#include "orb/runtime/runtime_start.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "orb/identity/account_session.h"
#include "orb/log/capture_sink.h"
#include "orb/runtime/device_identity_loading.h"
#include "orb/runtime/signaling_connection.h"
#include "orb/runtime/snapshot.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;

// Each test starts a complete runtime on the fixture's data directory, where the first signaling
// connect fails because no server can be reached. The tests then read the runtime's shared state,
// its watchdog and the captured log to see what the start left behind. Time moves only when a test
// advances it, so minutes of retries and heartbeats pass without waiting. A test that needs
// earlier state writes it to the same directory before starting, and a restart means stopping the
// first runtime completely.
class RuntimeStartTest : public RuntimeFixture {};

TEST_F(RuntimeStartTest, RestartOnTheSameDataDirectoryKeepsTheDeviceIdentity) {
  // Installed before the first start so that the log entries of both starts are recorded.
  log::ScopedCapture capture;
  auto first = start_runtime();
  ASSERT_TRUE(first);
  const auto id = first->identity.id;
  // The key bytes are copied because the runtime that owns them is gone by the time they are
  // compared.
  const auto key = std::vector<std::uint8_t>(first->identity.public_key().begin(),
                                             first->identity.public_key().end());
  // The test's own reference has to go as well, or the first runtime would still be alive while
  // the second one opens the same directory.
  first.reset();
  stop_runtime();

  auto second = start_runtime();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->identity.id, id);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), second->identity.public_key().begin()));

  const auto loaded = capture.find("device identity loaded");
  ASSERT_EQ(loaded.size(), 2u);
  // Entry 0 comes from the first start and entry 1 from the restart, so the logged id is checked
  // on the runtime that loaded an existing identity.
  EXPECT_EQ(loaded[1].target, "orb_runtime");
  EXPECT_EQ(loaded[1].field("device_id"), proto::uuid_to_string(id));
}

TEST_F(RuntimeStartTest, WithoutAServerTheRuntimeRunsInLocalOnlyMode) {
  log::ScopedCapture capture;
  ASSERT_TRUE(start_runtime());

  EXPECT_EQ(*run(runtime->signaling_status.read()), "server_unreachable");
  EXPECT_EQ(*run(runtime->signaling_client.read()), nullptr);
  EXPECT_EQ(runtime->state_change_counter.value(), 1u);  // the saved visibility, published once
  EXPECT_TRUE(runtime->visible_to_everyone.value());
  EXPECT_EQ(*run(runtime->visibility_mode.lock()), "everyone");
  EXPECT_TRUE(runtime->discovery->wants_advertise());

  const auto warned =
      capture.find("failed to connect to signaling server, running in local-only mode");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("url"), signaling_url_from_base(runtime->server_base_url));
  // The built-in server's name lies under .invalid, which is never looked up.
  EXPECT_EQ(warned[0].field("error"), "websocket error: host not found: api.veltrino.invalid");
}

TEST_F(RuntimeStartTest, SpawnsTheTasksAndBluetoothShowsUnavailable) {
  ASSERT_TRUE(start_runtime());
  // The vector comparison below is strict about order as well as content, so a task that is added,
  // lost or reported in another place fails the test.
  const auto health = watchdog_health_snapshot(*runtime->watchdog);
  std::vector<std::string> names;
  for (const auto& entry : health)
    names.push_back(entry.name);
  // No signaling forwarder: the first connect failed.
  EXPECT_EQ(names, (std::vector<std::string>{"ble", "device_reaper", "discovery_forwarder",
                                             "network", "visibility_burst_timer"}));
  for (const auto& entry : health) {
    EXPECT_EQ(entry.state, entry.name == "ble" ? "unavailable" : "healthy") << entry.name;
  }
}

TEST_F(RuntimeStartTest, TasksKeepBeatingWhileTimePasses) {
  ASSERT_TRUE(start_runtime());
  advance(5min);
  for (const auto& entry : watchdog_health_snapshot(*runtime->watchdog)) {
    // The check is for "not stalled" and not for "healthy", because the Bluetooth entry stays
    // "unavailable" without being stuck.
    EXPECT_NE(entry.state, "stalled") << entry.name;
    EXPECT_EQ(entry.restarts, 0u) << entry.name;
    // After five minutes an age of at most 5000 ms means that the task has beaten within the last
    // five seconds, not just once at its start.
    EXPECT_LE(entry.last_beat_age_ms, 5000u) << entry.name;
  }
}

TEST_F(RuntimeStartTest, SignalingRetryBacksOffFromTwoSecondsToSixty) {
  log::ScopedCapture capture;
  ASSERT_TRUE(start_runtime());
  // The sum covers seven waits, 182 seconds in all. The wait doubles from 2 to 32, and the next
  // one would be 64 but is held at 60, where it stays.
  advance(2s + 4s + 8s + 16s + 32s + 60s + 60s);
  std::vector<std::string> waits;
  for (const auto& event :
       capture.find("retrying signaling connect after failed startup attempt")) {
    // A missing field shows up as "?" in the comparison, which keeps the position of the faulty
    // entry visible.
    waits.push_back(event.field("waited_secs").value_or("?"));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"2", "4", "8", "16", "32", "60", "60"}));
  EXPECT_EQ(capture.find("failed to reconnect signaling (mobile)").size(), 7u);
  EXPECT_EQ(*run(runtime->signaling_status.read()), "server_unreachable");
}

TEST_F(RuntimeStartTest, AStoredSessionWhoseRefreshCannotBeSentIsKept) {
  {
    // The inner block closes this store before the runtime opens the same database.
    auto store = identity::identity_store_open(data_dir / "identity.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(open_device_identity(*store, data_dir / "secrets", "test host"));
    ASSERT_TRUE(identity::identity_store_save_tokens(*store, "access-1", "refresh-1",
                                                     "a@example.org", proto::Uuid{{1, 2, 3}}));
  }
  log::ScopedCapture capture;
  ASSERT_TRUE(start_runtime());

  // The session is copied out and the lock is released at the end of the statement, so the
  // snapshot built later can take it.
  const auto session = *run(runtime->session.lock());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_token, "access-1");
  EXPECT_EQ(session->user_email, "a@example.org");
  EXPECT_EQ(capture.find("found stored auth tokens, attempting refresh").size(), 1u);
  EXPECT_EQ(
      capture.find("token refresh failed at startup (transient), keeping session signed in").size(),
      1u);
  // The success message must be absent: the session is still there because it was kept, not
  // because a refresh worked.
  EXPECT_TRUE(capture.find("auth session restored").empty());
  // The contacts step refreshes once more and keeps the session again.
  EXPECT_EQ(capture.find("token refresh failed (transient), keeping session").size(), 1u);

  const auto snapshot = run(build_state_snapshot(runtime, ModuleMap{}, runtime));
  EXPECT_TRUE(snapshot.auth.signed_in);
  EXPECT_EQ(snapshot.auth.email, "a@example.org");
}

TEST_F(RuntimeStartTest, ShutdownReleasesTheRuntime) {
  ASSERT_TRUE(start_runtime());
  // A weak pointer does not keep the runtime alive, so it expires only when no task, hook or
  // callback still holds a shared pointer. A reference cycle would make this test fail.
  std::weak_ptr<Runtime> weak = runtime;
  stop_runtime();
  EXPECT_TRUE(weak.expired());
}

TEST(ServerBaseUrl, TheVariableIsUsedVerbatimEvenWhenEmpty) {
  for (const std::string value : {"", "http://127.0.0.1:9/", " spaced "}) {
    EXPECT_EQ(server_base_url_from(value), value);
  }
  EXPECT_EQ(server_base_url_from(std::nullopt), "https://api.veltrino.invalid");
  // The byte 0xff cannot occur in UTF-8, and such a value is treated like an unset variable,
  // unlike the empty text above.
  EXPECT_EQ(server_base_url_from("http://\xff/"), "https://api.veltrino.invalid");
}

}  // namespace
}  // namespace orb::runtime
