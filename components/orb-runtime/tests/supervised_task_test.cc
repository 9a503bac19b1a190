// Supervised spawning over a real io_context and a manual clock: the body is started
// at once and registered healthy, a respawn builds a fresh run over the same cells, a
// second registration of the name replaces the first run, and a run keeps its inputs
// alive however its entry ends.
#include "orb/runtime/supervised_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "orb/rt/clock.h"

namespace orb::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kTick = 2s;

struct Runs {
  int alive = 0;
  std::vector<BeatHandle> handles;
};

struct Alive {
  explicit Alive(Runs& runs) : runs(runs) { ++runs.alive; }
  ~Alive() { --runs.alive; }
  Runs& runs;
};

class SupervisedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("VELTRINO_TEST_STALL_MS"), nullptr);
    watchdog = watchdog_create(context.get_executor(), clock, kTick, 3);
  }

  // A run asleep on the manual clock holds that clock, and the clock holds the sleeping
  // run: waking every sleeper hands the runs to the io_context, which destroys them.
  void TearDown() override { clock->advance(24h * 365); }

  // A body that never beats, written the way the runtime writes its bodies: a lambda
  // whose captures are its inputs.
  SupervisedBody silent_body(std::shared_ptr<Runs> runs) {
    return [runs](BeatHandle handle) -> asio::awaitable<void> {
      Alive alive(*runs);
      runs->handles.push_back(handle);
      co_await handle.clock()->sleep_for(24h);
    };
  }

  void settle() {
    context.restart();
    context.poll();
  }

  void advance(rt::Clock::duration total) {
    settle();
    for (; total > rt::Clock::duration::zero(); total -= 500ms) {
      clock->advance(500ms);
      settle();
    }
  }

  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<Watchdog> watchdog;
};

TEST_F(SupervisedTaskTest, BodyStartsAtOnceAndCountsHealthyForOneFullThreshold) {
  auto runs = std::make_shared<Runs>();
  advance(10s);
  const BeatHandle handle =
      spawn_supervised(*watchdog, context.get_executor(), "device_reaper", silent_body(runs));
  settle();
  ASSERT_EQ(runs->alive, 1);
  auto snapshot = watchdog_health_snapshot(*watchdog);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].name, "device_reaper");
  EXPECT_EQ(snapshot[0].state, "healthy");
  EXPECT_EQ(snapshot[0].last_beat_age_ms, 0u);
  EXPECT_EQ(snapshot[0].restarts, 0u);

  advance(watchdog->stall_threshold());
  EXPECT_EQ(watchdog_health_snapshot(*watchdog)[0].state, "healthy");
  advance(kTick);
  snapshot = watchdog_health_snapshot(*watchdog);
  EXPECT_EQ(snapshot[0].state, "restarting");
  EXPECT_EQ(snapshot[0].restarts, 1u);

  // The stalled run was aborted; the fresh one holds the same cells as every handle.
  EXPECT_EQ(runs->alive, 1);
  ASSERT_EQ(runs->handles.size(), 2u);
  for (const BeatHandle& run_handle : runs->handles) {
    EXPECT_EQ(run_handle.cells(), handle.cells());
    EXPECT_EQ(run_handle.watchdog_start(), watchdog->start_instant());
  }
}

TEST_F(SupervisedTaskTest, SecondRegistrationOfANameAbortsTheFirstRunAndResetsItsCounters) {
  auto first = std::make_shared<Runs>();
  auto second = std::make_shared<Runs>();
  spawn_supervised(*watchdog, context.get_executor(), "signaling_forwarder", silent_body(first));
  advance(watchdog->stall_threshold() + kTick);
  ASSERT_EQ(watchdog_health_snapshot(*watchdog)[0].restarts, 1u);

  spawn_supervised(*watchdog, context.get_executor(), "signaling_forwarder", silent_body(second));
  settle();
  EXPECT_EQ(first->alive, 0);
  EXPECT_EQ(second->alive, 1);
  const auto snapshot = watchdog_health_snapshot(*watchdog);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].state, "healthy");
  EXPECT_EQ(snapshot[0].restarts, 0u);
}

TEST_F(SupervisedTaskTest, RunKeepsItsInputsAfterItsEntryIsReplacedAndTheWatchdogDropped) {
  // The body's inputs live in the lambda's captures; once the entry (and with it the
  // factory) is gone, only the run itself keeps them.
  auto beats = std::make_shared<int>(0);
  spawn_supervised(
      *watchdog, context.get_executor(), "network",
      [beats, period = heartbeat_interval()](BeatHandle handle) -> asio::awaitable<void> {
        rt::PeriodicTimer ping(handle.clock(), period);
        for (;;) {
          co_await ping.tick();
          watchdog_beat_at(handle);
          ++*beats;
        }
      });
  advance(10s);
  const int before = *beats;
  EXPECT_GT(before, 0);
  watchdog_register(*watchdog, "network");
  watchdog.reset();
  advance(1min);
  EXPECT_EQ(*beats, before + 12);
}

}  // namespace
}  // namespace orb::runtime
