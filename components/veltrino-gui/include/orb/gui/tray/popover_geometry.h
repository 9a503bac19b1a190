// Where the tray popover (380 x 580 physical pixels) opens, and the half second after
// each showing in which losing the focus does not hide it again: the click that opened
// it, and the focus changes that click causes, must not close it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "orb/rt/clock.h"

namespace orb::gui::tray {

inline constexpr double kPopoverWidth = 380;
inline constexpr double kPopoverHeight = 580;
inline constexpr std::chrono::milliseconds kPopoverGrace{500};

// The primary monitor's physical size.
struct ScreenSize {
  double width = 1920;
  double height = 1080;
};

struct PopoverPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PopoverPosition&, const PopoverPosition&) = default;
};

// The popover's physical position for a point (x, y): centred on x, below the point in
// the upper half of the screen and above it in the lower half, kept 8 pixels inside;
// the fallback screen 1920 x 1080 without a primary monitor.
PopoverPosition place_tray_popover(double x, double y, const std::optional<ScreenSize>& screen);

// The point "open" in the menu toggles the popover at: the top right of the primary
// monitor, (1910, 0) without one.
struct PopoverAnchor {
  double x = 0;
  double y = 0;
};
PopoverAnchor menu_open_anchor(const std::optional<ScreenSize>& screen);

// The moment before which a focus loss leaves the popover shown.
class PopoverGrace {
 public:
  explicit PopoverGrace(const rt::Clock& clock) : clock_(clock) {}
  // At each showing.
  void shown();
  // Whether a focus loss now hides the popover: never shown, or the grace is over.
  bool focus_loss_hides() const;

 private:
  const rt::Clock& clock_;
  mutable std::mutex lock_;
  std::optional<rt::Clock::time_point> until_;
};

// The process's grace, on the steady clock.
PopoverGrace& popover_grace_until();

}  // namespace orb::gui::tray
