// A body run on a lane stays on that lane's thread through its waits, and the caller
// resumes on its own thread with the body's result or its exception.
#include "orb/rt/worker_lanes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;

// The threads the body ran on: before a timer wait and after it.
asio::awaitable<std::vector<std::thread::id>> threads_across_a_wait() {
  // An awaitable starts only when awaited, so this reads the thread that runs the body, not the
  // one that created it.
  std::vector<std::thread::id> seen{std::this_thread::get_id()};
  // The timer takes the executor the body runs on, which ties its completion to the lane rather
  // than to the caller's context.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  seen.push_back(std::this_thread::get_id());
  co_return seen;
}

struct Seen {
  std::vector<std::thread::id> body;
  std::thread::id caller_after;
};

asio::awaitable<Seen> caller_of_a_lane(WorkerLanes& lanes) {
  Seen seen;
  seen.body = co_await run_on(lanes.next(), threads_across_a_wait());
  // Read after the co_await, so it names the thread the caller was resumed on.
  seen.caller_after = std::this_thread::get_id();
  co_return seen;
}

asio::awaitable<std::thread::id> thread_of_body() { co_return std::this_thread::get_id(); }

asio::awaitable<std::set<std::thread::id>> threads_of_turns(WorkerLanes& lanes, int turns) {
  // Repeated ids collapse, so the size is the number of distinct threads however many turns ran.
  std::set<std::thread::id> threads;
  for (int n = 0; n < turns; ++n)
    threads.insert(co_await run_on(lanes.next(), thread_of_body()));
  co_return threads;
}

// The co_return makes this a coroutine although it is never reached: the exception is then raised
// when the body runs on the lane, not while the call's argument is being built.
asio::awaitable<void> failing_body() {
  throw std::runtime_error("lane body failed");
  co_return;
}

asio::awaitable<std::string> what_the_caller_caught(WorkerLanes& lanes) {
  try {
    co_await run_on(lanes.next(), failing_body());
  } catch (const std::runtime_error& error) {
    co_return std::string(error.what());
  }
  // Reached only when nothing was thrown; the empty text then fails the test's comparison.
  co_return std::string();
}

template <class T>
void run_until_done(asio::io_context& io, const std::shared_ptr<testing::Outcome<T>>& outcome) {
  while (!outcome->done) {
    // A run that finds no work left, as can happen while the lane is busy, leaves the context
    // stopped, and later runs would return at once without this restart.
    io.restart();
    // Bounded, so that control comes back to check done again.
    io.run_for(std::chrono::milliseconds(10));
  }
}

TEST(WorkerLanes, ABodyStaysOnItsLaneAndTheCallerResumesOnItsOwnThread) {
  WorkerLanes lanes(2);
  lanes.start();
  asio::io_context io;
  auto outcome = testing::start(io, caller_of_a_lane(lanes));
  // Drives the caller's context on the test's thread, which is why the checks below can use this
  // thread's id as the caller's.
  run_until_done(io, outcome);
  ASSERT_TRUE(outcome->value);
  const Seen& seen = *outcome->value;
  ASSERT_EQ(seen.body.size(), 2u);
  EXPECT_NE(seen.body[0], std::this_thread::get_id());
  EXPECT_EQ(seen.body[0], seen.body[1]) << "the wait resumed on the lane's own thread";
  EXPECT_EQ(seen.caller_after, std::this_thread::get_id());
}

TEST(WorkerLanes, TheLanesAreGivenOutInTurnEachOnAThreadOfItsOwn) {
  WorkerLanes lanes(3);
  lanes.start();
  asio::io_context io;
  // Six turns over three lanes go round twice: fewer than three ids would mean a skipped lane or a
  // shared thread.
  auto outcome = testing::start(io, threads_of_turns(lanes, 6));
  run_until_done(io, outcome);
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ(outcome->value->size(), 3u);
  EXPECT_EQ(outcome->value->count(std::this_thread::get_id()), 0u);
}

TEST(WorkerLanes, AnExceptionOfTheBodyReachesTheCaller) {
  WorkerLanes lanes(1);
  lanes.start();
  asio::io_context io;
  auto outcome = testing::start(io, what_the_caller_caught(lanes));
  run_until_done(io, outcome);
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ(*outcome->value, "lane body failed");
}

TEST(WorkerLanes, ASingleProcessorKeepsEveryWorkerInTheSharedPool) {
  // The expected counts are half the processors, rounded down: 15 gives 7, and 1 gives no lane at
  // all.
  EXPECT_EQ(worker_lanes_for(1), 0u);
  EXPECT_EQ(worker_lanes_for(2), 1u);
  EXPECT_EQ(worker_lanes_for(15), 7u);
}

}  // namespace
}  // namespace orb::rt
