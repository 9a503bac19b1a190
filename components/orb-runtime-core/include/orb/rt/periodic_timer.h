// A periodic timer on the injectable clock: the watchdog's tick, every supervised loop's
// ping timer and a relay socket's refresh and keepalive. The first tick completes at
// once; a tick taken late is not made up, the next one is due one full period after it
// (no bursts of catch-up ticks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "orb/rt/clock.h"

namespace orb::rt {

class PeriodicTimer {
 public:
  PeriodicTimer(std::shared_ptr<Clock> clock, Clock::duration period);

  // Completes at the next tick. Aborting the waiting task ends it here.
  boost::asio::awaitable<void> tick();

 private:
  std::shared_ptr<Clock> clock_;
  Clock::duration period_;
  std::optional<Clock::time_point> next_;
};

}  // namespace orb::rt
