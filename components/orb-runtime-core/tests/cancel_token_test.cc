// Setting a token wakes every waiter, each on its own executor, and a token can race
// other waits.
#include "orb/rt/cancel_token.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <thread>

#include "orb/rt/clock.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

TEST(CancelToken, CancelWakesEveryWaiterAndLaterWaitsEndAtOnce) {
  asio::io_context context;
  CancelToken token;
  auto first = start(context, token.cancelled());
  auto second = start(context, token.cancelled());
  settle(context);
  EXPECT_FALSE(first->done || second->done);
  EXPECT_FALSE(token.is_cancelled());

  CancelToken copy = token;
  copy.cancel();
  copy.cancel();
  settle(context);
  EXPECT_TRUE(first->done && second->done);
  EXPECT_TRUE(token.is_cancelled());
  auto late = start(context, token.cancelled());
  settle(context);
  EXPECT_TRUE(late->done);
}

TEST(CancelToken, CancelFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
  asio::io_context context;
  CancelToken token;
  std::thread::id resumed_on;
  start(context, [](CancelToken token, std::thread::id& resumed_on) -> asio::awaitable<void> {
    co_await token.cancelled();
    resumed_on = std::this_thread::get_id();
  }(token, resumed_on));
  settle(context);
  std::thread([token] { token.cancel(); }).join();
  settle(context);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(CancelToken, CancellationWinsARaceAgainstATimer) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  CancelToken token;
  ManualClock clock;
  auto race = start(context, token.cancelled() || clock.sleep_for(1h));
  settle(context);
  EXPECT_EQ(clock.sleepers(), 1u);
  token.cancel();
  settle(context);
  ASSERT_TRUE(race->done);
  EXPECT_EQ(race->value->index(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep left the clock
}

// A token whose every copy is gone can never be set; its waiters end with
// operation_aborted instead of vanishing, so a task waiting on it ends and joins return.
TEST(CancelToken, DroppingTheLastCopyAbortsEveryWait) {
  asio::io_context context;
  std::optional<CancelToken> token(std::in_place);
  auto waiter = start(context, token->cancelled());
  auto task = spawn(context.get_executor(), token->cancelled());
  auto joined = start(context, task.join());
  settle(context);
  EXPECT_FALSE(waiter->done || joined->done);

  token.reset();
  settle(context);
  ASSERT_TRUE(waiter->done);
  ASSERT_TRUE(waiter->error);
  try {
    std::rethrow_exception(waiter->error);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  ASSERT_TRUE(joined->done);
  ASSERT_FALSE(joined->value->has_value());
  EXPECT_EQ(joined->value->error().kind, TaskError::Kind::Failed);
}

}  // namespace
}  // namespace orb::rt
