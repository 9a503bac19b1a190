// The four wait shapes: who wins when several members are ready, that losers are
// cancelled and have ended before the wait returns, and that a cancelled wait
// cancels its members.
#include "orb/rt/concurrent_wait.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

asio::awaitable<int> ready(int value) {
  co_return value;
}

asio::awaitable<void> ready_void() {
  co_return;
}

// Sleeps on the manual clock, then succeeds; `ended` counts how it left.
struct Ends {
  int finished = 0;
  int unwound = 0;
};
asio::awaitable<tl::expected<int, std::string>> sleeps_then_gives(ManualClock& clock,
                                                                  Clock::duration length, int value,
                                                                  Ends& ends) {
  struct Guard {
    Ends& ends;
    bool finished = false;
    ~Guard() { finished ? ++ends.finished : ++ends.unwound; }
  } guard{ends};
  co_await clock.sleep_for(length);
  guard.finished = true;
  co_return value;
}

asio::awaitable<tl::expected<void, std::string>> sleeps_then_fails(ManualClock& clock,
                                                                   Clock::duration length,
                                                                   std::string reason) {
  co_await clock.sleep_for(length);
  co_return tl::unexpected(std::move(reason));
}

TEST(Join, GivesEveryResultOnceAllHaveEnded) {
  asio::io_context context;
  ManualClock clock;
  Ends ends;
  auto both = start(context, join(sleeps_then_gives(clock, 2s, 7, ends), ready_void(), ready(3)));
  settle(context);
  EXPECT_FALSE(both->done);
  clock.advance(2s);
  settle(context);
  ASSERT_TRUE(both->done);
  const auto& [slept, nothing, quick] = *both->value;
  EXPECT_EQ(slept, 7);
  EXPECT_EQ(quick, 3);
  EXPECT_EQ(ends.finished, 1);
}

TEST(TryJoin, FirstFailureEndsTheWaitAndCancelsTheSibling) {
  asio::io_context context;
  ManualClock clock;
  Ends ends;
  auto joined = start(context, try_join(sleeps_then_gives(clock, 1h, 1, ends),
                                        sleeps_then_fails(clock, 1s, "disk full")));
  settle(context);
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(1s);
  settle(context);
  ASSERT_TRUE(joined->done);
  ASSERT_FALSE(joined->value->has_value());
  EXPECT_EQ(joined->value->error(), "disk full");
  EXPECT_EQ(ends.unwound, 1) << "the sibling ended before the wait returned";
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TryJoin, AllSuccessesComeBackTogether) {
  asio::io_context context;
  ManualClock clock;
  Ends ends;
  auto joined = start(context, try_join(sleeps_then_gives(clock, 1s, 4, ends),
                                        sleeps_then_gives(clock, 2s, 5, ends)));
  settle(context);
  clock.advance(1s);
  settle(context);
  EXPECT_FALSE(joined->done);
  clock.advance(1s);
  settle(context);
  ASSERT_TRUE(joined->done && joined->value->has_value());
  EXPECT_EQ(**joined->value, std::make_tuple(4, 5));
}

TEST(TryJoin, AFailureAfterASuccessStillFails) {
  asio::io_context context;
  ManualClock clock;
  Ends ends;
  auto joined = start(context, try_join(sleeps_then_gives(clock, 1s, 4, ends),
                                        sleeps_then_fails(clock, 2s, "reset")));
  settle(context);
  clock.advance(1s);
  settle(context);
  clock.advance(1s);
  settle(context);
  ASSERT_TRUE(joined->done);
  EXPECT_EQ(joined->value->error(), "reset");
}

TEST(SelectBiased, TheEarlierMemberWinsWhenBothAreReady) {
  asio::io_context context;
  CancelToken token;
  token.cancel();
  auto token_first = start(context, select_biased(token.cancelled(), ready(1)));
  auto value_first = start(context, select_biased(ready(1), token.cancelled()));
  settle(context);
  ASSERT_TRUE(token_first->done && value_first->done);
  EXPECT_EQ(token_first->value->index(), 0u);
  EXPECT_EQ(value_first->value->index(), 0u);
  EXPECT_EQ(std::get<0>(*value_first->value), 1);
}

TEST(SelectBiased, ALaterMemberWinsWhenTheEarlierIsNotReadyAndTheLoserEnds) {
  asio::io_context context;
  CancelToken token;
  ManualClock clock;
  auto raced = start(context, select_biased(token.cancelled(), clock.sleep_for(5s)));
  settle(context);
  EXPECT_FALSE(raced->done);
  clock.advance(5s);
  settle(context);
  ASSERT_TRUE(raced->done);
  EXPECT_EQ(raced->value->index(), 1u);

  auto cancelled = start(context, select_biased(token.cancelled(), clock.sleep_for(5s)));
  settle(context);
  token.cancel();
  settle(context);
  ASSERT_TRUE(cancelled->done);
  EXPECT_EQ(cancelled->value->index(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u) << "the losing sleep left the clock";
}

TEST(SelectFair, EachReadyMemberGetsToWin) {
  asio::io_context context;
  bool won[2] = {false, false};
  // Both members are always ready; a biased select would pick the first every time.
  for (int round = 0; round < 200 && !(won[0] && won[1]); ++round) {
    auto raced = start(context, select_fair(ready(0), ready(1)));
    settle(context);
    ASSERT_TRUE(raced->done);
    won[raced->value->index()] = true;
  }
  EXPECT_TRUE(won[0] && won[1]);
}

asio::awaitable<void> select_two_sleeps(ManualClock& clock) {
  co_await select_biased(clock.sleep_for(1h), clock.sleep_for(2h));
}

// Aborts `task` while it sleeps twice on `clock`: it must end, and its sleeps with it.
void expect_abort_ends_both_sleeps(asio::io_context& context, ManualClock& clock, auto& task) {
  settle(context);
  EXPECT_EQ(clock.sleepers(), 2u);
  task.abort();
  settle(context);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ConcurrentWait, AbortingTheWaitingTaskCancelsEveryMember) {
  asio::io_context context;
  ManualClock clock;
  auto task = spawn(context.get_executor(), select_two_sleeps(clock));
  expect_abort_ends_both_sleeps(context, clock, task);
}

TEST(RunUntil, TheDeadlineEndsTheOperationAndAFinishedOneWins) {
  asio::io_context context;
  ManualClock clock;
  Ends ends;
  auto timed_out =
      start(context, run_until(clock, clock.now() + 10s, sleeps_then_gives(clock, 1h, 1, ends)));
  auto in_time =
      start(context, run_until(clock, clock.now() + 10s, sleeps_then_gives(clock, 10s, 2, ends)));
  auto unlimited =
      start(context, run_until(clock, std::nullopt, sleeps_then_gives(clock, 2h, 3, ends)));
  settle(context);
  clock.advance(10s);
  settle(context);
  ASSERT_TRUE(timed_out->done && in_time->done);
  EXPECT_EQ(*timed_out->value, std::nullopt);
  EXPECT_EQ(**in_time->value, 2) << "finished at the deadline itself";
  EXPECT_FALSE(unlimited->done);
  clock.advance(2h);
  settle(context);
  ASSERT_TRUE(unlimited->done);
  EXPECT_EQ(**unlimited->value, 3);
}

asio::awaitable<tl::expected<int, std::string>> sleeps_then_throws(ManualClock& clock,
                                                                   Clock::duration length) {
  co_await clock.sleep_for(length);
  throw std::runtime_error("the stream broke");
}

asio::awaitable<void> gives_within_10s(ManualClock& clock, Ends& ends) {
  (void)co_await run_until(clock, clock.now() + 10s, sleeps_then_gives(clock, 1h, 1, ends));
}

// An operation that fails is not a deadline that passed: its exception reaches the
// caller, and aborting the caller ends both the operation and the deadline's sleep.
TEST(RunUntil, AThrowingOperationRethrowsAndAnAbortedCallerEndsBoth) {
  asio::io_context context;
  ManualClock clock;
  auto threw = start(context, run_until(clock, clock.now() + 10s, sleeps_then_throws(clock, 1s)));
  settle(context);
  clock.advance(1s);
  settle(context);
  ASSERT_TRUE(threw->done);
  EXPECT_FALSE(threw->value) << "reported as a result, or as the deadline";
  ASSERT_TRUE(threw->error);
  EXPECT_THROW(std::rethrow_exception(threw->error), std::runtime_error);

  Ends ends;
  auto task = spawn(context.get_executor(), gives_within_10s(clock, ends));
  expect_abort_ends_both_sleeps(context, clock, task);
  EXPECT_EQ(ends.unwound, 1);
}

// Records how a deadline's sleep ended.
asio::awaitable<void> records_sleep(Clock& clock, Clock::duration length,
                                    std::optional<bool>& expired, bool& threw) {
  try {
    expired = co_await clock.sleep_until_or_cancelled(clock.now() + length);
  } catch (...) {
    threw = true;
  }
}

// A deadline's sleep on either clock gives true when it expires and false when it is
// cancelled, and throws in neither case.
TEST(SleepUntilOrCancelled, GivesWhetherTheDeadlinePassedWithoutThrowing) {
  struct Row {
    const char* name;
    bool steady;
    bool cancel;
  };
  const Row rows[] = {
      {"manual clock, expires", false, false},
      {"manual clock, cancelled", false, true},
      {"steady clock, expires", true, false},
      {"steady clock, cancelled", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context context;
    ManualClock manual;
    SteadyClock steady;
    Clock& clock = row.steady ? static_cast<Clock&>(steady) : manual;
    std::optional<bool> expired;
    bool threw = false;
    const auto length = row.steady ? Clock::duration(2ms) : Clock::duration(1h);
    auto task = spawn(context.get_executor(), records_sleep(clock, length, expired, threw));
    settle(context);
    if (row.cancel) {
      task.abort();
      settle(context);
    } else if (row.steady) {
      while (!task.is_finished()) context.run_one();
    } else {
      manual.advance(1h);
      settle(context);
    }
    ASSERT_TRUE(task.is_finished());
    EXPECT_FALSE(threw);
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(*expired, !row.cancel);
    EXPECT_EQ(manual.sleepers(), 0u);
  }
}

asio::awaitable<tl::expected<int, std::string>> gives_or_throws(ManualClock& clock,
                                                                Clock::duration length, bool throws,
                                                                Ends& ends) {
  if (throws) co_return co_await sleeps_then_throws(clock, length);
  co_return co_await sleeps_then_gives(clock, length, 7, ends);
}

// Who wins a watched operation: the first watcher in the list that fired, else the
// operation; the losers always end and leave the clock.
TEST(RunWatched, TheFirstWatcherThatFiredWinsElseTheOperation) {
  struct Row {
    const char* name;
    Clock::duration operation;
    bool throws;
    Clock::duration first_watcher, second_watcher;
    std::optional<std::size_t> fired;  // none: the operation's own end
  };
  const Row rows[] = {
      {"the operation ends first", 1s, false, 5s, 6s, std::nullopt},
      {"the second watcher fires first", 1h, false, 5s, 2s, 1},
      {"both watchers fire together: the earlier wins", 1h, false, 3s, 3s, 0},
      {"a watcher and the operation together: the watcher wins", 3s, false, 1h, 3s, 1},
      {"the operation throws first", 2s, true, 5s, 6s, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context context;
    ManualClock clock;
    Ends ends;
    auto watched = start(
        context, run_watched(gives_or_throws(clock, row.operation, row.throws, ends),
                             clock.sleep_until_or_cancelled(clock.now() + row.first_watcher),
                             clock.sleep_until_or_cancelled(clock.now() + row.second_watcher)));
    settle(context);
    for (int second = 0; second < 10 && !watched->done; ++second) {
      clock.advance(1s);
      settle(context);
    }
    ASSERT_TRUE(watched->done);
    EXPECT_EQ(clock.sleepers(), 0u) << "a loser still sleeps";
    if (row.throws) {
      EXPECT_TRUE(watched->error);
      continue;
    }
    ASSERT_FALSE(watched->error);
    if (row.fired) {
      ASSERT_FALSE(watched->value->has_value());
      EXPECT_EQ(watched->value->error(), *row.fired);
      EXPECT_EQ(ends.unwound + ends.finished, 1) << "the operation did not end";
    } else {
      ASSERT_TRUE(watched->value->has_value());
      EXPECT_EQ(***watched->value, 7);
    }
  }
}

asio::awaitable<void> wait_for_cancel(CancelToken token, std::promise<std::size_t> done) {
  ManualClock never;
  auto outcome = co_await select_biased(token.cancelled(), never.sleep_for(1h));
  done.set_value(outcome.index());
}

// A cancel from another thread lands before, during or after the waiter registers;
// every waiter must end, and end through the token.
TEST(ConcurrentWait, CrossThreadCancelsRacingFreshWaitersNeverHang) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread runner([&context] { context.run(); });
  for (int round = 0; round < 2000; ++round) {
    CancelToken token;
    std::promise<std::size_t> done;
    auto ended = done.get_future();
    asio::co_spawn(context, wait_for_cancel(token, std::move(done)), asio::detached);
    if (round % 2 == 0) std::this_thread::yield();
    token.cancel();
    ASSERT_EQ(ended.get(), 0u) << "round " << round;
  }
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace orb::rt
