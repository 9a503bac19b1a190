// One warning per burst of refusals: the first refusal of a burst is said, the rest of
// it is not, and a burst ends once refusals stop for kQuiet. A flood thus costs one log
// line, and a second flood later is said again.
#pragma once

#include <chrono>
#include <optional>

namespace orb::mesh {

class BurstWarning {
 public:
  static constexpr std::chrono::steady_clock::duration kQuiet = std::chrono::seconds(10);

  // Notes a refusal at `now`: true when it opens a burst (and should be logged).
  bool opens(std::chrono::steady_clock::time_point now) {
    const bool first = !last_ || now - *last_ >= kQuiet;
    last_ = now;
    return first;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace orb::mesh
