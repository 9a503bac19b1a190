// The clock the threaded client's reply deadline and the terminal UI's timing read
// (the draw and poll intervals, the toast's lifetime). Tests use ManualTuiClock, which
// moves only when told, so 30 seconds of silence or a 4-second toast take no real time.
#pragma once

#include <atomic>
#include <chrono>

namespace orb::client {

class TuiClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TuiClock() = default;
  virtual time_point now() const = 0;
};

class SteadyTuiClock final : public TuiClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

class ManualTuiClock final : public TuiClock {
 public:
  explicit ManualTuiClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point now() const override { return now_.load(); }
  void advance(duration step) { now_.store(now_.load() + step); }

 private:
  std::atomic<time_point> now_;
};


}  // namespace orb::client
