// The arithmetic of the popup stack, in logical pixels: the work area a popup is placed
// in, the offset of each popup in the stack, and one popup's position for a placement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orb/gui/popups/popup_placement.h"

namespace orb::gui::popups {

inline constexpr double kPopupWidth = 400;
inline constexpr double kPopupGap = 12;

struct WorkArea {
  double x = 0;
  double y = 0;
  double width = 1920;
  double height = 1080;
  friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

// A monitor's work area as it reports it in physical pixels, with its scale factor.
struct MonitorWorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
};

// The area in logical pixels; without a monitor the fallback 1920 x 1080 at (0, 0).
WorkArea logical_work_area(const std::optional<MonitorWorkArea>& monitor);

// Each popup's distance from the anchored edge, in stacking order: the sum of the
// heights of those before it, each with the gap.
std::vector<double> popup_stack_offsets(std::span<const double> heights);

struct PopupPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const PopupPosition&, const PopupPosition&) = default;
};

// Where a popup of `width` x `height` at `stack_offset` sits, clamped into the area (its
// left or top edge when it does not fit; a NaN operand is passed over).
PopupPosition place_popup(const WorkArea& area, const PopupPlacement& placement, double width, double height,
                          double stack_offset);

}  // namespace orb::gui::popups
