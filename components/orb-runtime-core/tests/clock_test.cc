// The manual clock drives long timers instantly and in deadline order; the steady
// clock really sleeps; a sleep serves as a timeout for other waits.
#include "orb/rt/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <vector>

#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

TEST(ManualClock, DrivesASixHundredSecondTimer) {
  asio::io_context context;
  ManualClock clock;
  const auto began = clock.now();
  auto timer = start(context, clock.sleep_for(600s));
  settle(context);
  EXPECT_EQ(clock.next_deadline(), began + 600s);
  clock.advance(599s);
  settle(context);
  EXPECT_FALSE(timer->done);
  clock.advance(1s);
  settle(context);
  EXPECT_TRUE(timer->done);
  EXPECT_EQ(clock.now() - began, 600s);
  EXPECT_EQ(clock.next_deadline(), std::nullopt);
}

asio::awaitable<void> wake_after(Clock& clock, Clock::duration length, std::vector<int>& order,
                                 int mark) {
  co_await clock.sleep_for(length);
  order.push_back(mark);
}

// Both ways of ending a clock's pending sleeps: destroying it, and abort_sleepers on a
// clock that stays (which a later sleep may use again).
TEST(ManualClock, DestroyingTheClockOrAbortingItsSleepersEndsEverySleep) {
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroyed" : "abort_sleepers");
    asio::io_context context;
    std::optional<ManualClock> clock(std::in_place);
    auto sleeper = start(context, clock->sleep_for(1h));
    auto task = spawn(context.get_executor(), clock->sleep_for(2h));
    auto joined = start(context, task.join());
    settle(context);
    EXPECT_FALSE(sleeper->done || joined->done);

    if (destroy) {
      clock.reset();
    } else {
      clock->abort_sleepers();
      EXPECT_EQ(clock->sleepers(), 0u);
    }
    settle(context);
    ASSERT_TRUE(sleeper->done);
    ASSERT_TRUE(sleeper->error);
    try {
      std::rethrow_exception(sleeper->error);
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    ASSERT_TRUE(joined->done);
    ASSERT_FALSE(joined->value->has_value());
    EXPECT_EQ(joined->value->error().kind, TaskError::Kind::Failed);
    if (!destroy) {
      auto later = start(context, clock->sleep_for(1s));
      settle(context);
      clock->advance(1s);
      settle(context);
      EXPECT_TRUE(later->done && !later->error);
    }
  }
}

TEST(ManualClock, WakesOnlySleepersWhoseDeadlineHasCome) {
  asio::io_context context;
  ManualClock clock;
  std::vector<int> order;
  start(context, wake_after(clock, 30s, order, 30));
  start(context, wake_after(clock, 10s, order, 10));
  start(context, wake_after(clock, 20s, order, 20));
  settle(context);
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(10s);
  settle(context);
  clock.advance(15s);
  settle(context);
  EXPECT_EQ(order, (std::vector<int>{10, 20}));
  EXPECT_EQ(clock.sleepers(), 1u);
}

TEST(ManualClock, SleepUntilAPastDeadlineEndsAtOnce) {
  asio::io_context context;
  ManualClock clock(Clock::time_point{} + 1h);
  auto timer = start(context, clock.sleep_until(Clock::time_point{}));
  settle(context);
  EXPECT_TRUE(timer->done);
}

TEST(ManualClock, SleepServesAsATimeoutForAnotherWait) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  ManualClock clock;
  auto [sender, receiver] = unbounded_queue<int>();
  auto race = start(context, receiver.recv() || clock.sleep_for(30s));
  settle(context);
  clock.advance(30s);
  settle(context);
  ASSERT_TRUE(race->done);
  EXPECT_EQ(race->value->index(), 1u);
  // The abandoned receive took nothing with it.
  ASSERT_TRUE(sender.send(1));
  EXPECT_EQ(receiver.try_recv(), 1);
}

TEST(SteadyClock, SleepEndsNoEarlierThanItsDeadline) {
  asio::io_context context;
  SteadyClock clock;
  const auto deadline = clock.now() + 2ms;
  auto timer = start(context, clock.sleep_until(deadline));
  context.run();
  EXPECT_TRUE(timer->done);
  EXPECT_GE(clock.now(), deadline);
}

TEST(DeadlineAfter, AddsTheLimitUnlessTheSumWouldNotFit) {
  ManualClock clock(Clock::time_point(5s));
  EXPECT_EQ(deadline_after(clock, 60s), Clock::time_point(65s));
  EXPECT_EQ(deadline_after(clock, Clock::duration::max()), std::nullopt);
  EXPECT_EQ(deadline_after(clock, Clock::time_point::max() - clock.now()),
            Clock::time_point::max());
}

}  // namespace
}  // namespace orb::rt
