// The Bluetooth task of a real runtime on a manual clock: with a platform that cannot
// start, how often it tries, what it logs and what wakes it; over BlueZ on a fake
// machine's bus, when it starts, restarts and advertises.
#include "orb/runtime/ble_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "orb/log/capture_sink.h"
#include "orb/mesh/discovery/ble/ble_backend.h"
#include "runtime_fixture.h"
#include "support/fake_bluez.h"

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;

class BleTaskTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    ble_platform = [attempts = attempts_]() {
      ++*attempts;
      return tl::expected<std::shared_ptr<mesh::ble::BlePlatform>, mesh::DiscoveryError>(
          tl::unexpect, mesh::DiscoveryError::bluetooth("no Bluetooth adapter: switched off"));
    };
  }

  int attempts() const { return *attempts_; }
  std::size_t lines() const { return capture_.find("BLE unavailable; retrying calmly").size(); }

  std::shared_ptr<int> attempts_ = std::make_shared<int>(0);
  log::ScopedCapture capture_;
};

TEST_F(BleTaskTest, FailedStartIsTriedAgainEveryMinuteWithOneLineEach) {
  ASSERT_TRUE(start_runtime());
  settle();
  ASSERT_EQ(attempts(), 1);
  const auto line = capture_.find("BLE unavailable; retrying calmly").at(0);
  EXPECT_EQ(line.level, log::Level::Debug);
  EXPECT_EQ(line.target, "orb_runtime");
  EXPECT_EQ(line.field("error"), "bluetooth error: no Bluetooth adapter: switched off");
  advance(59s);
  EXPECT_EQ(attempts(), 1);
  advance(1s);
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(lines(), 2u);
}

TEST_F(BleTaskTest, DiscoverySettingWakesTheRetryAndOffStartsNothing) {
  ASSERT_TRUE(start_runtime());
  settle();
  ASSERT_EQ(attempts(), 1);
  runtime->ble_discovery_enabled.send(false);
  settle();
  // Off: no start however long, only beats.
  advance(150s, 5s);
  EXPECT_EQ(attempts(), 1);
  // On again: a start at once, without the minute's wait.
  runtime->ble_discovery_enabled.send(true);
  settle();
  EXPECT_EQ(attempts(), 2);
  // A visibility change does not end the retry's wait.
  runtime->visible_to_everyone.send(false);
  settle();
  EXPECT_EQ(attempts(), 2);
}

// The runtime's platform is BlueZ on the bus of one machine of a fake air, its
// connection on a strand of the runtime's context as in the service.
class BleTaskOnBluezTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    auto made = air_->machine({.hold = 1000ms});
    ASSERT_TRUE(made) << made.error();
    fake_ = std::move(*made);
    ble_platform = [executor = context.get_executor(), clock = clock, address = fake_->bus_address()] {
      return mesh::ble::ble_bus_platform(executor, clock, address);
    };
  }

  // The stopped task's platform withdraws from the fake before the context goes: a
  // withdrawal left waiting on its replies would hold the bus and itself for good.
  void TearDown() override {
    stop_runtime();
    EXPECT_TRUE(wait_until([&] {
      return calls("StopDiscovery") == calls("StartDiscovery") && !advertised() && !fake_->record().application;
    })) << ::testing::PrintToString(fake_->record().calls);
    linger();
    RuntimeFixture::TearDown();
  }

  // Runs the context in real time (the fake answers from its own threads) until
  // `check` holds; false when it does not in good time.
  bool wait_until(const std::function<bool()>& check) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!check()) {
      if (std::chrono::steady_clock::now() > until) return false;
      context.restart();
      if (context.poll() == 0) context.run_one_for(5ms);
    }
    return true;
  }

  // Lets what is on its way arrive: a while of real time with nothing asked.
  void linger() {
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
      context.restart();
      if (context.poll() == 0) context.run_one_for(5ms);
    }
  }

  long calls(const std::string& name) const {
    const auto record = fake_->record();
    return std::count(record.calls.begin(), record.calls.end(), name);
  }
  bool advertised() const { return fake_->record().advertisement.has_value(); }

  // Started and settled: a scan running, and advertising as the visibility says.
  bool running(long scans, bool advertising) {
    return wait_until([&] {
      return calls("StartDiscovery") == scans && advertised() == advertising && !fake_->record().application == !advertising;
    });
  }

  proto::SubsystemHealth ble_health() const {
    for (const auto& entry : watchdog_health_snapshot(*runtime->watchdog)) {
      if (entry.name == "ble") return entry;
    }
    return {};
  }

  std::shared_ptr<test::FakeAir> air_ = test::FakeAir::create();
  std::unique_ptr<test::FakeBluez> fake_;
};

TEST_F(BleTaskOnBluezTest, StartsAtOnceAndKeepsBeatingWhileTheBackendRuns) {
  ASSERT_TRUE(start_runtime());
  ASSERT_TRUE(running(1, true)) << ::testing::PrintToString(fake_->record().calls);
  // Minutes of a running backend: its events are pumped beside the ticks, so the task
  // beats on and is never taken for stalled.
  for (int minute = 0; minute < 2; ++minute) {
    advance(60s);
    linger();
  }
  const auto health = ble_health();
  EXPECT_EQ(health.state, "healthy");
  EXPECT_EQ(health.restarts, 0u);
  EXPECT_LE(health.last_beat_age_ms, 5000u);
  EXPECT_EQ(calls("StartDiscovery"), 1);
}

TEST_F(BleTaskOnBluezTest, EachVisibilityPublishRestartsTheBackendWithOrWithoutTheService) {
  ASSERT_TRUE(start_runtime());
  ASSERT_TRUE(running(1, true));
  const struct {
    bool visible;
    bool advertising;
  } steps[] = {
      {false, false},  // hidden: scanning only, nothing registered
      {false, false},  // the same value published again still restarts
      {true, true},
      {true, true},
  };
  long scans = 1;
  for (const auto& step : steps) {
    runtime->visible_to_everyone.send(step.visible);
    ++scans;
    ASSERT_TRUE(running(scans, step.advertising))
        << "visible " << step.visible << ": " << ::testing::PrintToString(fake_->record().calls);
    EXPECT_EQ(calls("StopDiscovery"), scans - 1);
  }
}

TEST_F(BleTaskOnBluezTest, AScanThatStopsByItselfIsRestartedAfterFiveSecondsOrOnAChangedWish) {
  const struct {
    const char* name;
    std::function<void(Runtime&)> wake;  // none: only the pause ends the wait
  } cases[] = {
      {"pause", nullptr},
      {"visibility published", [](Runtime& r) { r.visible_to_everyone.send(true); }},
      {"discovery setting published", [](Runtime& r) { r.ble_discovery_enabled.send(true); }},
  };
  ASSERT_TRUE(start_runtime());
  long scans = 1;
  ASSERT_TRUE(running(scans, true));
  for (const auto& c : cases) {
    fake_->stop_discovery();
    // The stopped backend is released before the pause.
    ASSERT_TRUE(wait_until([&] { return calls("StopDiscovery") == scans && !advertised(); })) << c.name;
    if (c.wake) {
      c.wake(*runtime);
    } else {
      advance(4s);
      linger();
      EXPECT_EQ(calls("StartDiscovery"), scans) << c.name;
      advance(1s);
    }
    ++scans;
    ASSERT_TRUE(running(scans, true)) << c.name;
  }
}

}  // namespace
}  // namespace orb::runtime
