// Exclusion, arrival order and hand-over of the async mutex, on one thread and on a
// multi-threaded scheduler.
#include "orb/rt/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orb/rt/clock.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

asio::awaitable<void> append_under_lock(AsyncMutex<std::string>& mutex, char mark) {
  auto guard = co_await mutex.lock();
  *guard += mark;
}

TEST(AsyncMutex, GuardGivesTheValueAndTryLockFailsWhileHeld) {
  AsyncMutex<std::string> mode("everyone");
  auto guard = mode.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, "everyone");
  (*guard)->assign("none");
  EXPECT_FALSE(mode.try_lock());
  guard.reset();
  EXPECT_EQ(**mode.try_lock(), "none");
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderWhenItIsReleased) {
  asio::io_context context;
  AsyncMutex<std::string> mutex;
  auto holder = mutex.try_lock();
  auto a = start(context, append_under_lock(mutex, 'a'));
  auto b = start(context, append_under_lock(mutex, 'b'));
  auto c = start(context, append_under_lock(mutex, 'c'));
  settle(context);
  EXPECT_EQ(mutex.waiting(), 3u);
  EXPECT_FALSE(a->done);
  holder.reset();
  // A newcomer cannot overtake the queue.
  EXPECT_FALSE(mutex.try_lock());
  settle(context);
  EXPECT_TRUE(a->done && b->done && c->done);
  EXPECT_EQ(**mutex.try_lock(), "abc");
}

TEST(AsyncMutex, AbortedHolderReleasesTheLockAsItUnwinds) {
  asio::io_context context;
  AsyncMutex<> burst;
  ManualClock clock;
  auto holder =
      spawn(context.get_executor(), [](AsyncMutex<>& burst, Clock& clock) -> asio::awaitable<void> {
        auto guard = co_await burst.lock();
        co_await clock.sleep_for(600s);
      }(burst, clock));
  settle(context);
  EXPECT_FALSE(burst.try_lock());
  holder.abort();
  settle(context);
  EXPECT_TRUE(holder.is_finished());
  EXPECT_TRUE(burst.try_lock());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  asio::io_context context;
  AsyncMutex<long> counter(0);
  constexpr int kTasks = 8;
  constexpr int kRounds = 500;
  for (int t = 0; t < kTasks; ++t) {
    spawn(context.get_executor(), [](AsyncMutex<long>& counter) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await counter.lock();
        const long seen = *guard;
        // Suspend while holding the lock: another task must not get in meanwhile.
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        *guard = seen + 1;
      }
    }(counter));
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&context] { context.run(); });
  for (auto& worker : workers)
    worker.join();
  EXPECT_EQ(**counter.try_lock(), kTasks * kRounds);
}

}  // namespace
}  // namespace orb::rt
