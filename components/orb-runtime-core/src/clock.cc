// Both clocks. The manual clock keeps its sleepers in a wait list tagged with their
// deadlines; a sleeper holds no reference to the clock, and a clock dropped with
// sleepers left ends each sleep with operation_aborted.
#include "orb/rt/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

boost::asio::awaitable<void> Clock::sleep_for(duration length) {
  co_await sleep_until(now() + length);
}

std::optional<Clock::time_point> deadline_after(const Clock& clock, Clock::duration limit) {
  const auto now = clock.now();
  if (limit > Clock::time_point::max() - now) return std::nullopt;
  return now + limit;
}

Clock::time_point SteadyClock::now() const {
  return std::chrono::steady_clock::now();
}

boost::asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> SteadyClock::sleep_until_or_cancelled(time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

struct ManualClock::State {
  ~State() {
    detail::WakeBatch wakes;
    std::lock_guard lock(mutex);
    sleepers.abort_all(wakes);
  }

  mutable std::mutex mutex;
  detail::WaitList sleepers;  // tagged with the deadline's tick count
  time_point now;
};

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  State* state = state_.get();
  co_await detail::wait_on({state_, &state->mutex, &state->sleepers},
                           deadline.time_since_epoch().count(),
                           [state, deadline] { return deadline <= state->now; });
}

boost::asio::awaitable<bool> ManualClock::sleep_until_or_cancelled(time_point deadline) {
  State* state = state_.get();
  detail::WaitSite site(state_, &state->mutex, &state->sleepers);
  const bool woken = co_await detail::wait_on_or_cancelled(
      std::move(site), deadline.time_since_epoch().count(),
      [state, deadline] { return deadline <= state->now; });
  co_return woken;
}

void ManualClock::advance(duration step) {
  detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  state_->now += step;
  state_->sleepers.take_tagged_at_most(state_->now.time_since_epoch().count(), wakes);
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  const auto ticks = state_->sleepers.min_tag();
  if (!ticks) return std::nullopt;
  return time_point(duration(*ticks));
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

void ManualClock::abort_sleepers() {
  detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  state_->sleepers.abort_all(wakes);
}

}  // namespace orb::rt
