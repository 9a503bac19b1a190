// The periodic timer on a manual clock: the first tick at once, then one a period, and
// a late tick moves the ones after it instead of being made up.
#include "orb/rt/periodic_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "orb/rt/task_handle.h"

namespace orb::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PeriodicTimer, FirstTickIsImmediateAndALateTickIsNotMadeUp) {
  asio::io_context context;
  auto clock = std::make_shared<ManualClock>();
  const auto began = clock->now();
  std::vector<Clock::duration> ticks;
  spawn(context.get_executor(),
        [](std::shared_ptr<ManualClock> clock, Clock::time_point began,
           std::vector<Clock::duration>& ticks) -> asio::awaitable<void> {
          PeriodicTimer timer(clock, 2s);
          for (;;) {
            co_await timer.tick();
            ticks.push_back(clock->now() - began);
          }
        }(clock, began, ticks));
  const auto run = [&context] {
    context.restart();
    context.poll();
  };
  run();
  clock->advance(2s);
  run();
  clock->advance(7s);  // the tick due at 4 s is taken at 9 s; 6 s and 8 s are skipped
  run();
  clock->advance(1s);
  run();
  clock->advance(1s);
  run();
  EXPECT_EQ(ticks, (std::vector<Clock::duration>{0s, 2s, 9s, 11s}));
  clock->advance(24h);  // hands the sleeping loop to the io_context, which destroys it
}

}  // namespace
}  // namespace orb::rt
