// The monotonic clock that timed code reads and sleeps on, injectable so that a test
// can drive minutes of timers in a few milliseconds. SteadyClock is the real one, on
// Asio timers; ManualClock stands still until the test advances it. A sleep is a
// suspension point like any other: aborting the task ends it there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace orb::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() has reached `deadline`.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  boost::asio::awaitable<void> sleep_for(duration length);
  // A deadline's sleep, which is cancelled far more often than it expires: it gives
  // true once now() has reached `deadline` and false once cancelled, and throws
  // nothing, so the common end costs no unwinding.
  virtual boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline) = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline) override;
};

// now() + `limit`, or none when the sum would not fit a time point: a limit that large
// means no deadline at all.
std::optional<Clock::time_point> deadline_after(const Clock& clock, Clock::duration limit);

// Time moves only through advance. Sleepers whose deadline has come are resumed on
// their own executors, in the next run of their io_context. Sleeps still pending when
// the clock is destroyed end with operation_aborted.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{});
  ~ManualClock() override;

  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  boost::asio::awaitable<bool> sleep_until_or_cancelled(time_point deadline) override;

  void advance(duration step);
  // The earliest deadline anybody sleeps until.
  std::optional<time_point> next_deadline() const;
  std::size_t sleepers() const;
  // Ends every pending sleep with operation_aborted, as destroying the clock would. A
  // test ends with it: a sleeping task that holds the clock itself would otherwise keep
  // both alive for ever.
  void abort_sleepers();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orb::rt
