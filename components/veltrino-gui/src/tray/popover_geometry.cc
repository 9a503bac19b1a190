/*
 * Works out where the tray popover opens and when losing focus should hide it. Placement depends
 * only on the point and the screen size. PopoverGrace remembers a deadline set when the popover is
 * shown, and a focus loss before it is ignored.
 */
#include "orb/gui/tray/popover_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orb::gui::tray {
namespace {

constexpr double kMargin = 8;

// Nearest whole number, saturated into 32 bits; NaN becomes 0.
std::int32_t to_pixel(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // Casting a double outside the 32-bit range is undefined, so the limits are returned directly.
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

PopoverPosition place_tray_popover(double x, double y, const std::optional<ScreenSize>& screen) {
  const ScreenSize size = screen.value_or(ScreenSize{});
  // Centred on x, then kept kMargin from both sides. The right-hand limit is applied last, so on a
  // screen narrower than the popover plus margins the result can fall below kMargin.
  const double left = std::fmin(std::fmax(x - kPopoverWidth / 2, kMargin), size.width - kPopoverWidth - kMargin);
  // A point in the lower half opens the popover above it, any other below it.
  double top = y > size.height / 2 ? y - kPopoverHeight - kMargin : y + kMargin;
  top = std::fmin(std::fmax(top, kMargin), size.height - kPopoverHeight - kMargin);
  return {to_pixel(left), to_pixel(top)};
}

PopoverAnchor menu_open_anchor(const std::optional<ScreenSize>& screen) {
  // The same point as on a screen 1920 wide: 1920 - 10.
  if (!screen) return {1910, 0};
  return {screen->width - 10, 0};
}

void PopoverGrace::shown() {
  const auto until = clock_.now() + kPopoverGrace;
  std::lock_guard guard(lock_);
  until_ = until;
}

bool PopoverGrace::focus_loss_hides() const {
  std::optional<rt::Clock::time_point> until;
  {
    std::lock_guard guard(lock_);
    until = until_;
  }
  // Without an earlier shown() a focus loss hides at once, as it does from the deadline itself
  // onwards.
  return !until || clock_.now() >= *until;
}

PopoverGrace& popover_grace_until() {
  // Declared before `grace`, which is built on it, so it is also destroyed after it.
  static rt::SteadyClock clock;
  static PopoverGrace grace(clock);
  return grace;
}

}  // namespace orb::gui::tray
