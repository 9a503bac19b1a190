// Task results, and aborting a task wherever it waits: it must end at that suspension
// point, release what it holds and leave the primitive it waited on usable. Run under
// AddressSanitizer, these also show that nothing of the task is leaked.
#include "orb/rt/task_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orb/rt/async_mutex.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/rt/rw_lock.h"
#include "orb/rt/test_support.h"
#include "orb/rt/watch.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

// Spawns coroutines and reads how they ended through their TaskHandle. joined starts a join,
// settles the context and returns nothing while the task is still running, otherwise its value or
// its TaskError. wait_cases builds a table of suspension points, and one test takes each through
// the same steps: spawn, settle, abort, join, then the check that belongs to the case. Only the
// last test lets other threads run the context, while the test's own thread aborts the tasks.
template <class T>
std::optional<tl::expected<T, TaskError>> joined(asio::io_context& context,
                                                 const TaskHandle<T>& handle) {
  auto outcome = start(context, handle.join());
  settle(context);
  if (!outcome->done) return std::nullopt;
  return *outcome->value;
}

TEST(TaskHandle, JoinGivesTheResultToEveryJoiner) {
  asio::io_context context;
  auto handle = spawn(context.get_executor(), []() -> asio::awaitable<int> { co_return 42; }());
  auto first = start(context, handle.join());
  auto second = start(context, handle.join());
  settle(context);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(*first->value, 42);
  EXPECT_EQ(*second->value, 42);
}

TEST(TaskHandle, BodyThatThrowsEndsFailedWithWhatItThrew) {
  asio::io_context context;
  // The co_return is never reached but makes the lambda a coroutine. Without it the exception
  // would leave the call itself, in the test, instead of ending the task.
  auto handle = spawn(context.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("database is locked");
    co_return;
  }());
  const auto result = joined(context, handle);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, tl::unexpected(TaskError{TaskError::Kind::Failed, "database is locked"}));
  EXPECT_EQ(result->error().display(), "task failed: database is locked");
}

TEST(TaskHandle, AbortAfterTheEndKeepsTheResult) {
  asio::io_context context;
  auto handle = spawn(context.get_executor(), []() -> asio::awaitable<int> { co_return 7; }());
  settle(context);
  // Neither abort may replace the stored 7, so aborting a finished task, even twice, has no effect
  // on its result.
  handle.abort();
  handle.abort();
  EXPECT_EQ(*joined(context, handle), 7);
}

// Something a task holds while it waits; its destruction is what "released" means.
struct Held {
  explicit Held(std::atomic<int>& alive) : alive(alive) { ++alive; }
  ~Held() { --alive; }
  // A reference to a counter outside the task, so the count can still be read after the frame is
  // gone.
  std::atomic<int>& alive;
};

// One kind of suspension point: `wait` is what the task awaits; `check` runs after the
// abort and asserts that the primitive was left in order.
struct WaitCase {
  std::string name;
  // A function rather than a ready awaitable: the task calls it itself, so the wait begins inside
  // the task.
  std::function<asio::awaitable<void>()> wait;
  std::function<void()> check;
};

// Sets each primitive up so that its wait stays pending: a lock that is held, an empty or a full
// queue, a timer far off. The primitives sit behind shared pointers because the closures that use
// them outlive this function, and a case's wait and check must see the same object.
std::vector<WaitCase> wait_cases(asio::io_context& context) {
  auto steady = std::make_shared<SteadyClock>();
  auto manual = std::make_shared<ManualClock>();
  auto broadcast = std::make_shared<BroadcastSender<int>>(4);
  auto mutex = std::make_shared<AsyncMutex<int>>(0);
  // Keeps the mutex taken so that lock has to queue. It is an optional so that the check can
  // release it.
  auto mutex_holder = std::make_shared<std::optional<AsyncMutex<int>::Guard>>(mutex->try_lock());
  auto rw = std::make_shared<AsyncRwLock<int>>(0);
  // A read guard is enough to make a writer wait, and it still lets the check ask whether other
  // readers get in.
  auto rw_holder = std::make_shared<std::optional<AsyncRwLock<int>::ReadGuard>>(rw->try_read());
  auto queue =
      std::make_shared<std::pair<UnboundedSender<int>, QueueReceiver<int>>>(unbounded_queue<int>());
  auto full =
      std::make_shared<std::pair<BoundedSender<int>, QueueReceiver<int>>>(bounded_queue<int>(1));
  (void)full->first.try_send(0);
  auto reply =
      std::make_shared<std::pair<OneshotSender<int>, OneshotReceiver<int>>>(oneshot<int>());
  auto watch = std::make_shared<WatchSender<int>>(0);
  CancelToken token;
  (void)context;

  return {
      {"steady timer", [steady]() -> asio::awaitable<void> { co_await steady->sleep_for(1h); },
       [] {}},
      {"manual clock", [manual]() -> asio::awaitable<void> { co_await manual->sleep_for(10min); },
       [manual] { EXPECT_EQ(manual->sleepers(), 0u); }},
      {"broadcast receive",
       [broadcast]() -> asio::awaitable<void> {
         // The receiver is a local of the coroutine, so a count of 0 afterwards shows that the
         // frame was destroyed.
         auto receiver = broadcast->subscribe();
         (void)co_await receiver.recv();
       },
       [broadcast] { EXPECT_EQ(broadcast->receiver_count(), 0u); }},
      {"queue receive", [queue]() -> asio::awaitable<void> { (void)co_await queue->second.recv(); },
       [queue] {
         // An aborted receive that was still registered could take the 5, and try_recv would then
         // find nothing.
         ASSERT_TRUE(queue->first.send(5));
         EXPECT_EQ(queue->second.try_recv(), 5);
       }},
      {"bounded send on a full queue",
       [full]() -> asio::awaitable<void> { (void)co_await full->first.send(1); },
       [full] {
         // Only the 0 put in beforehand may be there. The aborted send of 1 must not slip in when
         // this take makes room, so the next result is Empty.
         EXPECT_EQ(full->second.try_recv(), 0);
         EXPECT_EQ(full->second.try_recv(), tl::unexpected(QueueFailure::Empty));
       }},
      {"mutex lock", [mutex]() -> asio::awaitable<void> { (void)co_await mutex->lock(); },
       [mutex, mutex_holder] {
         EXPECT_EQ(mutex->waiting(), 0u);
         // With the waiter gone, the release must leave the mutex free instead of handing it to
         // the aborted task.
         mutex_holder->reset();
         EXPECT_TRUE(mutex->try_lock());
       }},
      {"reader-writer lock write", [rw]() -> asio::awaitable<void> { (void)co_await rw->write(); },
       [rw, rw_holder] {
         EXPECT_EQ(rw->waiting(), 0u);
         EXPECT_TRUE(rw->try_read());  // no writer left queued ahead of readers
         rw_holder->reset();
         // The guard from the try_read above was a temporary, so after the reset no reader is left
         // to keep a writer out.
         EXPECT_TRUE(rw->try_write());
       }},
      {"one-shot receive",
       [reply]() -> asio::awaitable<void> { (void)co_await reply->second.recv(); },
       [reply] { EXPECT_FALSE(reply->first.is_closed()); }},
      {"watch change",
       [watch]() -> asio::awaitable<void> {
         auto receiver = watch->subscribe();
         (void)co_await receiver.changed();
       },
       [watch] { EXPECT_EQ(watch->receiver_count(), 0u); }},
      {"cancellation token", [token]() -> asio::awaitable<void> { co_await token.cancelled(); },
       [token] { EXPECT_FALSE(token.is_cancelled()); }},
  };
}

TEST(TaskHandle, AbortEndsTheTaskAtTheSuspensionPointWhereItWaits) {
  asio::io_context context;
  for (auto& c : wait_cases(context)) {
    SCOPED_TRACE(c.name);
    std::atomic<int> alive = 0;
    bool before = false;
    bool after = false;
    auto handle = spawn(context.get_executor(),
                        [](std::function<asio::awaitable<void>()> wait, std::atomic<int>& alive,
                           bool& before, bool& after) -> asio::awaitable<void> {
                          // This and the buffer live across the wait, so they are released only
                          // when the suspended frame is destroyed.
                          Held held(alive);
                          auto buffer = std::make_unique<std::vector<char>>(4096);
                          before = true;
                          // The closure behind this call is a parameter of the coroutine, so its
                          // captures stay valid in this frame while the awaited coroutine uses
                          // them.
                          co_await wait();
                          after = true;
                        }(c.wait, alive, before, after));
    settle(context);
    ASSERT_TRUE(before);
    // Makes sure the task is really waiting; otherwise the abort would meet a finished task and
    // change nothing.
    ASSERT_FALSE(handle.is_finished());
    EXPECT_EQ(alive, 1);

    handle.abort();
    // joined also settles the context, which gives the abort its turn before the result is read.
    const auto result = joined(context, handle);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, tl::unexpected(TaskError{TaskError::Kind::Aborted, {}}));
    EXPECT_EQ(result->error().display(), "task aborted");
    EXPECT_FALSE(after);
    EXPECT_EQ(alive, 0);
    c.check();
  }
  // The case table belonged to the loop and is gone by now; this runs whatever the end of its
  // primitives left on the context.
  settle(context);
}

TEST(TaskHandle, AbortBeforeTheTaskFirstRanEndsItAtItsFirstWait) {
  asio::io_context context;
  ManualClock clock;
  bool after = false;
  auto handle =
      spawn(context.get_executor(), [](Clock& clock, bool& after) -> asio::awaitable<void> {
        co_await clock.sleep_for(1s);
        after = true;
      }(clock, after));
  // The context has not been run since the spawn, unlike in the table test, where the task is
  // settled first.
  handle.abort();
  const auto result = joined(context, handle);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_FALSE(after);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Half of the 64 tasks wait for the mutex and half for a broadcast that is never sent. They are
// aborted while four workers run the context, so an abort can meet a task that another thread is
// running.
TEST(TaskHandle, AbortFromAnotherThreadWhileWorkersRunTheTasks) {
  asio::io_context context;
  AsyncMutex<int> mutex(0);
  BroadcastSender<int> events(16);
  // Held until the workers have ended, so no task can get the lock and increment the value.
  auto holder = mutex.try_lock();
  std::vector<TaskHandle<void>> tasks;
  std::atomic<int> waiting = 0;
  for (int i = 0; i < 64; ++i) {
    if (i % 2 == 0) {
      tasks.push_back(
          spawn(context.get_executor(),
                [](AsyncMutex<int>& mutex, std::atomic<int>& waiting) -> asio::awaitable<void> {
                  ++waiting;
                  auto guard = co_await mutex.lock();
                  ++*guard;
                }(mutex, waiting)));
    } else {
      tasks.push_back(spawn(
          context.get_executor(),
          [](BroadcastReceiver<int> receiver, std::atomic<int>& waiting) -> asio::awaitable<void> {
            // Counted just before the wait, so at 64 a task may not have suspended yet; the abort
            // has to work in both cases.
            ++waiting;
            (void)co_await receiver.recv();
          }(events.subscribe(), waiting)));
    }
  }
  std::vector<std::thread> workers;
  // Keeps run from returning on the workers while no handler is ready.
  auto work = asio::make_work_guard(context);
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&context] { context.run(); });
  while (waiting < 64)
    std::this_thread::yield();

  for (auto& task : tasks)
    task.abort();
  std::atomic<int> aborted = 0;
  for (auto& task : tasks) {
    asio::co_spawn(context, task.join(), [&aborted](std::exception_ptr, auto result) {
      if (!result && result.error().kind == TaskError::Kind::Aborted) ++aborted;
    });
  }
  // Ends once all 64 joins have reported Aborted, so the context is no longer needed when the work
  // guard goes.
  while (aborted < 64)
    std::this_thread::yield();
  work.reset();
  // The workers must end before the mutex, the sender and the counters they use go out of scope.
  for (auto& worker : workers)
    worker.join();

  EXPECT_EQ(mutex.waiting(), 0u);
  holder.reset();
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  // Still 0: no aborted task went past its wait to the increment.
  EXPECT_EQ(**guard, 0);
}

}  // namespace
}  // namespace orb::rt
