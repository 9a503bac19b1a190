// Callers that arrive while a run is in flight share it; a later caller starts anew.
#include "orb/rt/single_flight.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

#include "orb/rt/clock.h"
#include "orb/rt/test_support.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

// Checks that callers whose calls overlap get the result of one shared run. Gather supplies the
// work: it numbers its runs and sleeps five seconds on a manual clock, so the test decides when a
// run ends and can tell from the value which run answered. Callers pass flight.run a function that
// makes the body, and advancing the clock and settling the context brings the result to those who
// wait.
struct Gather {
  ManualClock clock;
  int runs = 0;

  asio::awaitable<int> run() {
    // The number is kept in the frame, since the shared counter could move on during the sleep.
    const int run_number = ++runs;
    co_await clock.sleep_for(5s);
    co_return run_number;
  }
};

TEST(SingleFlight, CallersDuringARunShareItsResult) {
  asio::io_context context;
  Gather gather;
  SingleFlight<int> flight(context.get_executor());
  auto first = start(context, flight.run([&] { return gather.run(); }));
  auto second = start(context, flight.run([&] { return gather.run(); }));
  settle(context);
  EXPECT_TRUE(flight.in_flight());
  gather.clock.advance(5s);
  settle(context);
  ASSERT_TRUE(first->done && second->done);
  // The second caller's function was not called; it only joined the run that was there.
  EXPECT_EQ(gather.runs, 1);
  EXPECT_EQ(*first->value, 1);
  EXPECT_EQ(*second->value, 1);
  EXPECT_FALSE(flight.in_flight());

  auto third = start(context, flight.run([&] { return gather.run(); }));
  settle(context);
  gather.clock.advance(5s);
  settle(context);
  // A finished result is not kept for later callers: this call starts run 2.
  EXPECT_EQ(*third->value, 2);
}

TEST(SingleFlight, AbortedCallerDoesNotEndTheRunForTheOthers) {
  asio::io_context context;
  Gather gather;
  SingleFlight<int> flight(context.get_executor());
  auto leaving = spawn(context.get_executor(),
                       [](SingleFlight<int>& flight, Gather& gather) -> asio::awaitable<int> {
                         co_return *co_await flight.run([&] { return gather.run(); });
                       }(flight, gather));
  auto staying = start(context, flight.run([&] { return gather.run(); }));
  settle(context);
  // The leaving caller was spawned before the staying one, yet the run must survive it, so the run
  // cannot be part of a caller's own coroutine.
  leaving.abort();
  settle(context);
  EXPECT_TRUE(leaving.is_finished());
  EXPECT_TRUE(flight.in_flight());
  gather.clock.advance(5s);
  settle(context);
  // The value 1 shows that the first run carried on; a restart would have returned 2.
  EXPECT_EQ(*staying->value, 1);
}

// spawn may run a body before it returns, and both `start` and the body may ask whether
// a run is in flight: neither may find the flight's lock held, and both see their own
// run as the one in flight.
TEST(SingleFlight, StartAndTheBodyMayAskWhetherARunIsInFlight) {
  asio::io_context context;
  SingleFlight<std::pair<bool, bool>> flight(context.get_executor());
  std::optional<bool> seen_by_start;
  // This lambda is a plain function that returns a coroutine. Its first statement runs when the
  // flight calls it, and the inner coroutine asks again when the body itself runs; the pair holds
  // the two answers in that order.
  auto body = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    seen_by_start = flight.in_flight();
    return [](SingleFlight<std::pair<bool, bool>>& flight,
              bool by_start) -> asio::awaitable<std::pair<bool, bool>> {
      co_return std::pair{by_start, flight.in_flight()};
    }(flight, *seen_by_start);
  };
  auto caller = spawn(context.get_executor(),
                      [](SingleFlight<std::pair<bool, bool>>& flight,
                         decltype(body) body) -> asio::awaitable<std::pair<bool, bool>> {
                        co_return *co_await flight.run(body);
                      }(flight, body));
  auto joiner = start(context, caller.join());
  settle(context);
  ASSERT_TRUE(joiner->done);
  ASSERT_TRUE(joiner->value->has_value());
  EXPECT_EQ(**joiner->value, (std::pair{true, true}));
  // Once the result is out, the flight is free again for a new run.
  EXPECT_FALSE(flight.in_flight());
}

}  // namespace
}  // namespace orb::rt
