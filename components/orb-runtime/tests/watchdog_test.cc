// The watchdog driven by its own driver over a manual clock: minutes of supervision run
// in milliseconds, with the tick, the thresholds and the respawn limit of the default
// policy. Task runs are real tasks on a real io_context; they count how many of them
// were started and how many are still alive, which shows what was aborted.
#include "orb/runtime/watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/rt/clock.h"

namespace orb::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kTick = 2s;
constexpr auto kThreshold = 30s;
constexpr auto kPing = 5s;

// What the runs of one supervised task did. A run beats on its ping timer only while
// `beating` is set, and ends when it finds the stop flag set after a beat.
struct Script {
  bool beating = false;
  int alive = 0;
  int stopped = 0;
  std::vector<std::uint64_t> started_at_ms;  // watchdog time of every factory call
  std::vector<BeatHandle> handles;
};

struct Alive {
  explicit Alive(Script& script) : script(script) { ++script.alive; }
  ~Alive() { --script.alive; }
  Script& script;
};

asio::awaitable<void> scripted_run(std::shared_ptr<Script> script, BeatHandle handle) {
  Alive alive(*script);
  rt::PeriodicTimer ping(handle.clock(), kPing);
  for (;;) {
    co_await ping.tick();
    if (!script->beating) continue;
    watchdog_beat_at(handle);
    if (handle.stop_requested()) {
      ++script->stopped;
      co_return;
    }
  }
}

class WatchdogTest : public ::testing::Test {
 protected:
  // A run asleep on the manual clock holds that clock, and the clock holds the sleeping
  // run: waking every sleeper hands the runs to the io_context, which destroys them.
  void TearDown() override { clock->advance(24h * 365); }

  std::shared_ptr<Watchdog> make_watchdog(std::uint32_t max_respawns = 3) {
    return watchdog_create(context.get_executor(), clock, kTick, max_respawns);
  }

  Watchdog::RespawnFactory factory_for(std::shared_ptr<Script> script) {
    return [this, script](BeatHandle handle) {
      script->started_at_ms.push_back(handle.now_ms());
      script->handles.push_back(handle);
      return rt::spawn(context.get_executor(), scripted_run(script, handle));
    };
  }

  void settle() {
    context.restart();
    context.poll();
  }

  // Moves time forward in half-second steps, running what became ready after each.
  void advance(rt::Clock::duration total) {
    settle();
    for (; total > rt::Clock::duration::zero(); total -= 500ms) {
      clock->advance(500ms);
      settle();
    }
  }

  static proto::SubsystemHealth entry(const Watchdog& watchdog, std::string_view name) {
    for (const auto& health : watchdog_health_snapshot(watchdog)) {
      if (health.name == name) return health;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  log::ScopedCapture capture;
};

TEST_F(WatchdogTest, NeverBeatingTaskIsRespawnedThreeTimesThenFailedWithOneWarning) {
  auto watchdog = make_watchdog();
  auto script = std::make_shared<Script>();
  watchdog_register_with(*watchdog, "device_reaper", kThreshold, factory_for(script));

  advance(32s);
  EXPECT_EQ(entry(*watchdog, "device_reaper").state, "restarting");
  advance(2min);
  // Each respawn sets the beat to its own time, so the next comes one threshold (plus
  // at most a tick) later; the fourth detection gives up.
  EXPECT_EQ(script->started_at_ms, (std::vector<std::uint64_t>{0, 32000, 64000, 96000}));
  const auto failed = entry(*watchdog, "device_reaper");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.restarts, 3u);
  EXPECT_EQ(script->alive, 1);  // earlier runs were aborted, the last one is left

  const auto respawns = capture.find("watchdog: respawning stalled subsystem");
  ASSERT_EQ(respawns.size(), 3u);
  for (std::size_t index = 0; index < respawns.size(); ++index) {
    EXPECT_EQ(respawns[index].level, log::Level::Warn);
    EXPECT_EQ(respawns[index].target, "orb_runtime::watchdog");
    EXPECT_EQ(respawns[index].field("subsystem"), "device_reaper");
    EXPECT_EQ(respawns[index].field("restarts"), std::to_string(index + 1));
    EXPECT_EQ(respawns[index].field("consecutive"), std::to_string(index + 1));
  }

  // Failed is final, even when the last run starts beating again.
  script->beating = true;
  advance(5min);
  EXPECT_EQ(entry(*watchdog, "device_reaper").state, "failed");
  EXPECT_EQ(script->started_at_ms.size(), 4u);
  const auto failures = capture.find("watchdog: subsystem failed after max consecutive respawns");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, log::Level::Warn);
  EXPECT_EQ(failures[0].target, "orb_runtime::watchdog");
  EXPECT_EQ(failures[0].field("subsystem"), "device_reaper");
  EXPECT_EQ(failures[0].field("restarts"), "3");
}

TEST_F(WatchdogTest, BeatingTaskStaysHealthyAndIsNeverRespawned) {
  auto watchdog = make_watchdog();
  auto script = std::make_shared<Script>();
  script->beating = true;
  watchdog_register_with(*watchdog, "network", kThreshold, factory_for(script));
  advance(10min);
  const auto health = entry(*watchdog, "network");
  EXPECT_EQ(health.state, "healthy");
  EXPECT_EQ(health.restarts, 0u);
  EXPECT_LT(health.last_beat_age_ms, 5000u);
  EXPECT_EQ(script->started_at_ms.size(), 1u);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(WatchdogTest, RespawnedTaskIsRestartingUntilItBeatsAfterTheRespawn) {
  auto watchdog = make_watchdog();
  auto script = std::make_shared<Script>();
  watchdog_register_with(*watchdog, "ble", kThreshold, factory_for(script));
  advance(32s);
  ASSERT_EQ(script->started_at_ms.size(), 2u);
  script->beating = true;
  // The new run's first beat comes in the same millisecond as the respawn, which does
  // not count as newer; its second, one ping later, does.
  advance(4s);
  EXPECT_EQ(entry(*watchdog, "ble").state, "restarting");
  advance(2s);
  EXPECT_EQ(entry(*watchdog, "ble").state, "healthy");
}

TEST_F(WatchdogTest, ConsecutiveCountStartsOverAfterAFullHealthyThresholdButRestartsDoNot) {
  auto watchdog = make_watchdog();
  auto script = std::make_shared<Script>();
  watchdog_register_with(*watchdog, "discovery_forwarder", kThreshold, factory_for(script));
  advance(32s);  // respawn 1
  script->beating = true;
  advance(40s);  // healthy for more than one threshold past the respawn
  script->beating = false;
  advance(10min);
  // Three more respawns were allowed after the reset: four in all before giving up.
  const auto health = entry(*watchdog, "discovery_forwarder");
  EXPECT_EQ(health.state, "failed");
  EXPECT_EQ(health.restarts, 4u);
  EXPECT_EQ(script->started_at_ms.size(), 5u);
}

TEST_F(WatchdogTest, TaskWithoutFactoryIsOnlyReportedStalledAndRecoversOnItsNextBeat) {
  auto watchdog = make_watchdog();
  const BeatHandle handle = watchdog_register_with(*watchdog, "ipc_accept", kThreshold);
  advance(30s);
  EXPECT_EQ(entry(*watchdog, "ipc_accept").state, "healthy");  // exactly the threshold
  advance(2s);
  auto health = entry(*watchdog, "ipc_accept");
  EXPECT_EQ(health.state, "stalled");
  EXPECT_EQ(health.last_beat_age_ms, 32000u);
  advance(5min);
  watchdog_beat_at(handle);
  advance(2s);
  health = entry(*watchdog, "ipc_accept");
  EXPECT_EQ(health.state, "healthy");
  EXPECT_EQ(health.restarts, 0u);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(WatchdogTest, StatusNoteShowsOnlyWhileHealthyAndARespawnClearsIt) {
  auto watchdog = make_watchdog();
  auto script = std::make_shared<Script>();
  script->beating = true;
  const BeatHandle ble = watchdog_register_with(*watchdog, "ble", kThreshold, factory_for(script));
  const BeatHandle timer = watchdog_register_with(*watchdog, "visibility_burst_timer", kThreshold);
  heartbeat_set_status(ble, "unavailable");
  heartbeat_set_status(timer, "unavailable");
  advance(10s);
  EXPECT_EQ(entry(*watchdog, "ble").state, "unavailable");
  EXPECT_EQ(entry(*watchdog, "visibility_burst_timer").state, "unavailable");

  script->beating = false;
  advance(32s);
  EXPECT_EQ(entry(*watchdog, "ble").state, "restarting");
  EXPECT_EQ(entry(*watchdog, "visibility_burst_timer").state, "stalled");
  EXPECT_EQ(ble.status_note(), std::nullopt);
  EXPECT_EQ(timer.status_note(), "unavailable");  // nothing but a respawn clears it

  script->beating = true;
  advance(10s);
  EXPECT_EQ(entry(*watchdog, "ble").state, "healthy");
  heartbeat_set_status(ble, "unavailable");
  EXPECT_EQ(entry(*watchdog, "ble").state, "unavailable");
  heartbeat_set_status(ble, std::nullopt);
  EXPECT_EQ(entry(*watchdog, "ble").state, "healthy");
}

TEST_F(WatchdogTest, NoRespawnsAllowedMeansFailedAtTheFirstStall) {
  auto watchdog = make_watchdog(0);
  auto script = std::make_shared<Script>();
  watchdog_register_with(*watchdog, "ble", kThreshold, factory_for(script));
  advance(40s);
  EXPECT_EQ(entry(*watchdog, "ble").state, "failed");
  EXPECT_EQ(script->started_at_ms.size(), 1u);
  EXPECT_TRUE(capture.find("watchdog: respawning stalled subsystem").empty());
  const auto failures = capture.find("watchdog: subsystem failed after max consecutive respawns");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].field("restarts"), "0");
}

TEST_F(WatchdogTest, RegisteringANameAgainReplacesTheEntryAndItsCounters) {
  auto watchdog = make_watchdog();
  auto first = std::make_shared<Script>();
  watchdog_register_with(*watchdog, "signaling_forwarder", kThreshold, factory_for(first));
  advance(32s);
  ASSERT_EQ(entry(*watchdog, "signaling_forwarder").restarts, 1u);

  // A registration with a factory aborts the run it replaces.
  auto second = std::make_shared<Script>();
  second->beating = true;
  watchdog_register_with(*watchdog, "signaling_forwarder", kThreshold, factory_for(second));
  settle();
  EXPECT_EQ(first->alive, 0);
  EXPECT_EQ(second->alive, 1);
  auto snapshot = watchdog_health_snapshot(*watchdog);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].state, "healthy");
  EXPECT_EQ(snapshot[0].restarts, 0u);
  EXPECT_EQ(snapshot[0].last_beat_age_ms, 0u);

  // One without a factory leaves that run running, unsupervised: it is never respawned.
  second->beating = false;
  watchdog_register_with(*watchdog, "signaling_forwarder", kThreshold);
  advance(2min);
  EXPECT_EQ(second->alive, 1);
  EXPECT_EQ(second->started_at_ms.size(), 1u);
  snapshot = watchdog_health_snapshot(*watchdog);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].state, "stalled");
}

TEST_F(WatchdogTest, StopFlagEndsTheRunAndARespawnClearsIt) {
  auto watchdog = make_watchdog();
  auto script = std::make_shared<Script>();
  const BeatHandle handle =
      watchdog_register_with(*watchdog, "share_signaling", kThreshold, factory_for(script));
  handle.request_stop();  // the silent first run never looks at it
  advance(32s);
  ASSERT_EQ(script->started_at_ms.size(), 2u);
  EXPECT_FALSE(handle.stop_requested());

  script->beating = true;
  advance(20s);
  EXPECT_EQ(script->alive, 1);
  EXPECT_EQ(entry(*watchdog, "share_signaling").state, "healthy");

  // The handle the registration returned reaches the respawned run through the shared
  // cells; the run ends at its next beat.
  handle.request_stop();
  advance(5s);
  EXPECT_EQ(script->stopped, 1);
  EXPECT_EQ(script->alive, 0);

  // A run that ended stops beating like a stalled one, and is started afresh.
  advance(32s);
  EXPECT_EQ(script->started_at_ms.size(), 3u);
  EXPECT_EQ(script->alive, 1);
  EXPECT_EQ(script->handles.back().cells(), handle.cells());
}

TEST_F(WatchdogTest, SnapshotIsSortedByNameWithAgesTakenAtSnapshotTime) {
  auto watchdog = make_watchdog();
  for (const char* name : {"signaling_forwarder", "ble", "network", "ble_2", "Zeta"}) {
    watchdog_register_with(*watchdog, name, kThreshold);
  }
  const BeatHandle late = watchdog_register_with(*watchdog, "ipc_accept", kThreshold);
  advance(1500ms);
  watchdog_beat_at(late);
  const auto snapshot = watchdog_health_snapshot(*watchdog);
  std::vector<std::string> names;
  for (const auto& health : snapshot) {
    names.push_back(health.name);
    EXPECT_EQ(health.last_beat_age_ms, health.name == "ipc_accept" ? 0u : 1500u);
    EXPECT_FALSE(health.failure);
    EXPECT_FALSE(health.diagnosis);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "ble", "ble_2", "ipc_accept", "network",
                                             "signaling_forwarder"}));
}

TEST_F(WatchdogTest, DriverEndsAtItsFirstTickAfterTheWatchdogIsDropped) {
  auto watchdog = make_watchdog();
  settle();
  EXPECT_EQ(clock->sleepers(), 1u);
  watchdog.reset();
  advance(kTick);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(StallThreshold, OverrideCountsOnlyAsAPositiveDecimalNumberOfMilliseconds) {
  const struct {
    std::optional<std::string_view> variable;
    rt::Clock::duration threshold;
  } cases[] = {
      {"45000", 45s},
      {"+45000", 45s},
      {"1", 1ms},
      {"0", 30s},
      {"-45000", 30s},
      {"", 30s},
      {"+", 30s},
      {"45000ms", 30s},
      {" 45000", 30s},
      {"++45000", 30s},
      {"123456789012345678901", 30s},
      {"18446744073709551616", 30s},
      {std::nullopt, 30s},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(stall_threshold_from(each.variable), each.threshold)
        << (each.variable ? std::string(*each.variable) : "unset");
  }
}

TEST_F(WatchdogTest, ARegistrationWithoutAThresholdTakesTheOneTheWatchdogWasGiven) {
  EXPECT_EQ(watchdog_new(context.get_executor(), clock)->stall_threshold(), 30s);
  auto watchdog = watchdog_new(context.get_executor(), clock, 4s);
  EXPECT_EQ(watchdog->stall_threshold(), 4s);
  (void)watchdog_register(*watchdog, "device_reaper");
  advance(4s);
  EXPECT_EQ(entry(*watchdog, "device_reaper").state, "healthy");
  // The policy's tick is 2 s: the first look past the 4 s finds it stalled.
  advance(2s);
  EXPECT_EQ(entry(*watchdog, "device_reaper").state, "stalled");
}

}  // namespace
}  // namespace orb::runtime
