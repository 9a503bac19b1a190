#include "orb/rt/periodic_timer.h"

#include <algorithm>

namespace orb::rt {

PeriodicTimer::PeriodicTimer(std::shared_ptr<Clock> clock, Clock::duration period)
    : clock_(std::move(clock)), period_(period) {}

boost::asio::awaitable<void> PeriodicTimer::tick() {
  if (!next_) next_ = clock_->now();
  const Clock::time_point due = *next_;
  co_await clock_->sleep_until(due);
  next_ = std::max(due, clock_->now()) + period_;
}

}  // namespace orb::rt
