// Blocking work runs on the pool and the caller resumes on its own thread; failures and
// a stopped pool become values; an aborted caller does not wait for the work.
#include "orb/rt/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::start;

// Runs the io_context until `done` holds; the pool finishes work meanwhile.
template <class Done>
void run_until(asio::io_context& context, Done done) {
  while (!done()) {
    settle(context);
    std::this_thread::yield();
  }
}

TEST(RunBlocking, FunctionRunsOnThePoolAndTheCallerResumesOnItsOwnThread) {
  asio::io_context context;
  asio::thread_pool pool(1);
  std::thread::id ran_on;
  std::thread::id resumed_on;
  auto outcome = start(context,
                       [](asio::thread_pool& pool, std::thread::id& ran_on,
                          std::thread::id& resumed_on) -> asio::awaitable<int> {
                         auto result = co_await run_blocking(pool, [&ran_on] {
                           ran_on = std::this_thread::get_id();
                           return 6 * 7;
                         });
                         resumed_on = std::this_thread::get_id();
                         co_return *result;
                       }(pool, ran_on, resumed_on));
  run_until(context, [&] { return outcome->done; });
  EXPECT_EQ(*outcome->value, 42);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(RunBlocking, FunctionThatThrowsGivesThrewWithItsText) {
  asio::io_context context;
  asio::thread_pool pool(1);
  auto outcome = start(
      context, run_blocking(pool, []() -> void { throw std::runtime_error("disk I/O error"); }));
  run_until(context, [&] { return outcome->done; });
  EXPECT_EQ(*outcome->value,
            tl::unexpected(BlockingError{BlockingError::Kind::Threw, "disk I/O error"}));
  EXPECT_EQ(outcome->value->error().display(), "blocking task failed: disk I/O error");
}

// A job that answers with its own expected comes back as that one value: its success,
// its own failure, and the pool's failure turned into the job's error type.
TEST(RunBlocking, AnExpectedJobGivesOneExpectedWithThePoolFailureMapped) {
  using Answer = tl::expected<int, std::string>;
  struct Case {
    const char* name;
    std::function<Answer()> job;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"success", [] { return Answer(42); }, Answer(42)},
      {"the job's failure", [] { return Answer(tl::unexpected(std::string("no such file"))); },
       Answer(tl::unexpected(std::string("no such file")))},
      {"the job threw",
       []() -> Answer { throw std::runtime_error("disk I/O error"); },
       Answer(tl::unexpected(std::string("mapped: blocking task failed: disk I/O error")))},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    asio::io_context context;
    asio::thread_pool pool(1);
    auto on_failure = [](const BlockingError& error) { return "mapped: " + error.display(); };
    auto outcome = start(context, run_blocking(pool, test_case.job, on_failure));
    run_until(context, [&] { return outcome->done; });
    EXPECT_EQ(*outcome->value, test_case.expected);
  }
}

// What a job holds is let go of before its caller resumes, whether the job returned or
// threw: a caller that takes the next buffer from a pool finds this one back in it. The
// held object takes a while to let go, so a result delivered first would be seen first.
TEST(RunBlocking, TheCallerResumesAfterTheJobLetGoOfWhatItHeld) {
  struct SlowToLetGo {
    explicit SlowToLetGo(std::atomic<bool>* flag) : let_go(flag) {}
    std::atomic<bool>* let_go;
    ~SlowToLetGo() {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      let_go->store(true);
    }
  };
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the job threw" : "the job returned");
    asio::io_context context;
    asio::thread_pool pool(1);
    std::atomic<bool> let_go = false;
    bool let_go_on_resume = false;
    auto held = std::make_shared<SlowToLetGo>(&let_go);
    auto job = [held = std::move(held), throws]() -> int {
      if (throws) throw std::runtime_error("disk I/O error");
      return 1;
    };
    auto outcome = start(context,
                         [](asio::thread_pool& pool, auto job, std::atomic<bool>& let_go,
                            bool& let_go_on_resume) -> asio::awaitable<bool> {
                           auto result = co_await run_blocking(pool, std::move(job));
                           let_go_on_resume = let_go.load();
                           co_return result.has_value();
                         }(pool, std::move(job), let_go, let_go_on_resume));
    run_until(context, [&] { return outcome->done; });
    EXPECT_EQ(*outcome->value, !throws);
    EXPECT_TRUE(let_go_on_resume);
  }
}

TEST(RunBlocking, PoolStoppedBeforeTheFunctionRanGivesPoolStopped) {
  asio::io_context context;
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  pool->join();
  bool ran = false;
  auto outcome = start(context, run_blocking(*pool, [&ran] { ran = true; }));
  settle(context);
  EXPECT_FALSE(outcome->done);
  pool.reset();
  settle(context);
  ASSERT_TRUE(outcome->done);
  EXPECT_FALSE(ran);
  EXPECT_EQ(*outcome->value, tl::unexpected(BlockingError{BlockingError::Kind::PoolStopped, {}}));
  EXPECT_EQ(outcome->value->error().display(), "blocking pool stopped before the task ran");
}

TEST(RunBlocking, AbortedCallerEndsWhileTheFunctionStillRuns) {
  asio::io_context context;
  asio::thread_pool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  auto task = spawn(context.get_executor(),
                    [](asio::thread_pool& pool, std::shared_future<void> released,
                       std::promise<void>& started) -> asio::awaitable<void> {
                      auto work = [released, &started] {
                        started.set_value();
                        released.wait();
                        return std::make_unique<int>(1);
                      };
                      (void)co_await run_blocking(pool, std::move(work));
                    }(pool, released, started));
  settle(context);
  started.get_future().wait();
  task.abort();
  settle(context);
  EXPECT_TRUE(task.is_finished());
  release.set_value();
  pool.join();
  settle(context);
}

}  // namespace
}  // namespace orb::rt
