/*
 * Does the arithmetic for popup positions, without touching a window. A monitor's work area is
 * scaled to logical pixels, the popup heights become offsets along the stack, and place_popup
 * combines both with the user's anchor and offsets.
 */
#include "orb/gui/popups/popup_layout.h"

#include <cmath>

namespace orb::gui::popups {

WorkArea logical_work_area(const std::optional<MonitorWorkArea>& monitor) {
  if (!monitor) return WorkArea{};
  const double scale = monitor->scale;
  return WorkArea{monitor->x / scale, monitor->y / scale, monitor->width / scale, monitor->height / scale};
}

std::vector<double> popup_stack_offsets(std::span<const double> heights) {
  std::vector<double> offsets;
  offsets.reserve(heights.size());
  double offset = 0;
  for (const double height : heights) {
    offsets.push_back(offset);
    // Each popup starts after all earlier ones and their gaps: heights 100 and 50 give offsets 0
    // and 100 + kPopupGap.
    offset += height + kPopupGap;
  }
  return offsets;
}

PopupPosition place_popup(const WorkArea& area, const PopupPlacement& placement, double width, double height,
                          double stack_offset) {
  const double ox = placement.offset_x;
  const double oy = placement.offset_y;
  double x = 0;
  switch (placement.anchor) {
    case PopupAnchor::top_left:
    case PopupAnchor::bottom_left:
      x = area.x + ox;
      break;
    case PopupAnchor::top_center:
      x = area.x + (area.width - width) * 0.5 + ox;
      break;
    case PopupAnchor::top_right:
    case PopupAnchor::bottom_right:
      // For right anchors the offset counts inward from the right edge, so a larger value moves
      // the popup left.
      x = area.x + area.width - width - ox;
      break;
  }
  const bool bottom = placement.anchor == PopupAnchor::bottom_left || placement.anchor == PopupAnchor::bottom_right;
  // Bottom stacks grow upwards and top stacks downwards.
  double y = bottom ? area.y + area.height - height - oy - stack_offset : area.y + oy + stack_offset;
  // fmin and fmax return the other operand when one is NaN.
  x = std::fmax(std::fmin(x, area.x + area.width - width), area.x);
  // The lower bound is applied last and wins. With area.y 0, area height 100 and popup height 150,
  // the upper bound is -50 and the result is 0, which keeps the top edge in view.
  y = std::fmax(std::fmin(y, area.y + area.height - height), area.y);
  return {x, y};
}

}  // namespace orb::gui::popups
