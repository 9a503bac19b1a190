// Operations side by side in one task: results come in the order the operations end,
// a result that is waiting can be taken without a wait, and abandoning the set ends the
// operations still running at their suspension point.
#include "orb/rt/operation_set.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "orb/rt/clock.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

asio::awaitable<int> after(std::shared_ptr<ManualClock> clock, Clock::duration wait, int value,
                           std::shared_ptr<std::vector<int>> woke) {
  co_await clock->sleep_for(wait);
  woke->push_back(value);
  co_return value;
}

TEST(OperationSet, ResultsComeInTheOrderTheOperationsEndNotTheOrderTheyStarted) {
  asio::io_context context;
  auto clock = std::make_shared<ManualClock>();
  auto woke = std::make_shared<std::vector<int>>();
  OperationSet<int> set(context.get_executor());
  set.start(after(clock, 3s, 3, woke));
  set.start(after(clock, 1s, 1, woke));
  set.start(after(clock, 2s, 2, woke));
  settle(context);

  std::vector<int> got;
  for (int step = 0; step < 3; ++step) {
    auto next = start(context, set.next());
    settle(context);
    EXPECT_FALSE(next->done) << "nothing has ended yet at step " << step;
    clock->advance(1s);
    settle(context);
    ASSERT_TRUE(next->done && next->value && *next->value);
    got.push_back(**next->value);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(set.running(), 0u);
  auto after_all = start(context, set.next());
  settle(context);
  ASSERT_TRUE(after_all->done);
  EXPECT_FALSE(*after_all->value);
}

TEST(OperationSet, TryNextTakesOnlyWhatHasEndedAndKeepsTheirOrder) {
  asio::io_context context;
  auto clock = std::make_shared<ManualClock>();
  auto woke = std::make_shared<std::vector<int>>();
  OperationSet<int> set(context.get_executor());
  EXPECT_FALSE(set.try_next());
  set.start(after(clock, 1s, 10, woke));
  set.start(after(clock, 1s, 20, woke));
  set.start(after(clock, 5s, 30, woke));
  settle(context);
  EXPECT_FALSE(set.try_next());
  clock->advance(1s);
  settle(context);
  // Two ended in the same turn: both wait, the first to end first.
  ASSERT_EQ(woke->size(), 2u);
  auto first = set.try_next();
  auto second = set.try_next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, woke->at(0));
  EXPECT_EQ(*second, woke->at(1));
  EXPECT_FALSE(set.try_next());
  EXPECT_EQ(set.running(), 1u);
  // The last one ends too, so no operation waits on the clock when the test is over.
  clock->advance(4s);
  settle(context);
  auto third = set.try_next();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 30);
}

TEST(OperationSet, ReadyWaitsForAResultAndLeavesItForTheTaker) {
  asio::io_context context;
  auto clock = std::make_shared<ManualClock>();
  auto woke = std::make_shared<std::vector<int>>();
  OperationSet<int> set(context.get_executor());
  set.start(after(clock, 1s, 7, woke));
  auto waiting = start(context, set.ready());
  settle(context);
  EXPECT_FALSE(waiting->done);
  clock->advance(1s);
  settle(context);
  EXPECT_TRUE(waiting->done);
  EXPECT_EQ(set.running(), 1u);
  EXPECT_EQ(set.try_next(), std::optional<int>(7));
}

TEST(OperationSet, AbandonEndsRunningOperationsBeforeTheyGoOn) {
  asio::io_context context;
  auto clock = std::make_shared<ManualClock>();
  auto woke = std::make_shared<std::vector<int>>();
  {
    OperationSet<int> set(context.get_executor());
    set.start(after(clock, 1s, 1, woke));
    set.start(after(clock, 2s, 2, woke));
    settle(context);
    clock->advance(1s);
    settle(context);
    set.abandon();
    EXPECT_EQ(set.running(), 0u);
    settle(context);
  }
  clock->advance(5s);
  settle(context);
  EXPECT_EQ(*woke, (std::vector<int>{1}));
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace orb::rt
