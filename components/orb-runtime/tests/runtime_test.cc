// A run under the shutdown token ends with its body: a body that throws ends it too and
// is logged once, while a cancelled or aborted run ends quietly.
#include "orb/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "orb/log/capture_sink.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::settle;
using rt::testing::start;

// A coroutine that sleeps on the manual clock and then throws serves as the body of the runs
// tested here. Each run gets a shutdown token, and the tests end it by letting the body throw, by
// setting the token or by aborting the task. Nothing proceeds by itself: the clock has to be
// advanced and the context settled before a result can be read.
asio::awaitable<void> fail_after(rt::Clock& clock, rt::Clock::duration wait) {
  co_await clock.sleep_for(wait);
  throw std::runtime_error("handler bug");
}

TEST(RunUntilCancelled, ABodyThatThrowsEndsTheRunAndIsLogged) {
  log::ScopedCapture capture;
  asio::io_context context;
  rt::ManualClock clock;
  rt::CancelToken shutdown;
  auto run =
      rt::spawn(context.get_executor(), run_until_cancelled(shutdown, fail_after(clock, 1s)));
  settle(context);
  EXPECT_FALSE(run.is_finished());
  clock.advance(1s);
  settle(context);
  ASSERT_TRUE(run.is_finished());
  auto joined = start(context, run.join());
  settle(context);
  ASSERT_TRUE(joined->done);
  // The join reports a normal end although the body threw, since the wrapper catches the exception
  // and the log entry is its only trace.
  EXPECT_TRUE(joined->value->has_value());
  const auto failures = capture.find("runtime task failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, log::Level::Error);
  EXPECT_NE(failures[0].field("error").value_or("").find("handler bug"), std::string::npos);
}

TEST(RunUntilCancelled, CancellingOrAbortingARunEndsItQuietly) {
  log::ScopedCapture capture;
  asio::io_context context;
  rt::ManualClock clock;
  rt::CancelToken shutdown;
  auto cancelled =
      rt::spawn(context.get_executor(), run_until_cancelled(shutdown, fail_after(clock, 1h)));
  // A second token that is not set, so only the abort can end this run.
  rt::CancelToken other;
  auto aborted =
      rt::spawn(context.get_executor(), run_until_cancelled(other, fail_after(clock, 1h)));
  settle(context);
  shutdown.cancel();
  aborted.abort();
  settle(context);
  ASSERT_TRUE(cancelled.is_finished() && aborted.is_finished());
  auto cancelled_end = start(context, cancelled.join());
  auto aborted_end = start(context, aborted.join());
  settle(context);
  EXPECT_TRUE(cancelled_end->value->has_value());
  // The two endings differ for whoever joins: a cancelled run completes normally, while an aborted
  // one gives a task error of kind Aborted.
  ASSERT_FALSE(aborted_end->value->has_value());
  EXPECT_EQ(aborted_end->value->error().kind, rt::TaskError::Kind::Aborted);
  EXPECT_TRUE(capture.find("runtime task failed").empty());
  // Both one-hour sleeps must have been withdrawn from the clock, not left behind by the runs that
  // ended.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RunUntilCancelled, ABodyIsNotStartedOnceTheTokenIsSet) {
  asio::io_context context;
  rt::ManualClock clock;
  rt::CancelToken shutdown;
  shutdown.cancel();
  auto run = start(context, run_until_cancelled(shutdown, clock.sleep_for(1h)));
  settle(context);
  EXPECT_TRUE(run->done);
  // With no sleeper on the clock and the run already done, the body did not get as far as its
  // one-hour sleep.
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace orb::runtime
