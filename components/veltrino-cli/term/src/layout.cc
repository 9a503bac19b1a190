/*
 * Cuts terminal areas into smaller rectangles using 16-bit cell coordinates. The splitter works in
 * one direction at a time: it gives the constraints other than Fill their sizes in order, shares
 * what is left among the Fill entries, then places the pieces end to end. Centring is two such
 * splits, rows first and then columns within the middle row.
 */
#include "orb/term/layout.h"

#include <algorithm>

namespace orb::term {

Rect Rect::intersection(const Rect& other) const {
  const auto left = std::max(x, other.x);
  const auto top = std::max(y, other.y);
  const auto r = std::min(right(), other.right());
  const auto b = std::min(bottom(), other.bottom());
  // Without an overlap the subtraction below would go negative and wrap in the 16-bit cast, so an
  // empty rectangle is returned instead.
  if (r <= left || b <= top) return {left, top, 0, 0};
  return {left, top, static_cast<std::uint16_t>(r - left), static_cast<std::uint16_t>(b - top)};
}

Rect Rect::inner() const {
  // A side shorter than 2 has no room for a border on both ends, and subtracting 2 would wrap to a
  // huge size.
  if (width < 2 || height < 2) return {static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1), 0, 0};
  return {static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
          static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

std::vector<Rect> split(Rect area, Direction direction,
                        const std::vector<Constraint>& constraints) {
  const std::uint32_t total = direction == Direction::Vertical ? area.height : area.width;
  std::vector<std::uint32_t> sizes(constraints.size(), 0);
  std::uint32_t remaining = total;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind == Constraint::Kind::Fill) continue;
    // Earlier constraints win when space runs short: in 10 cells, 8 followed by 5 yields 8 and 2.
    sizes[i] = std::min<std::uint32_t>(constraints[i].value, remaining);
    remaining -= sizes[i];
  }
  std::uint32_t weights = 0;
  std::size_t last_fill = constraints.size();
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Fill) continue;
    weights += constraints[i].value;
    last_fill = i;
  }
  if (last_fill < constraints.size()) {
    std::uint32_t handed_out = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind != Constraint::Kind::Fill) continue;
      if (i == last_fill) {
        // The last Fill takes whatever integer division left over, so no cell is lost. Seven cells
        // shared by two equal weights become 3 and 4.
        sizes[i] = remaining - handed_out;
      } else {
        sizes[i] = weights == 0 ? 0 : remaining * constraints[i].value / weights;
        handed_out += sizes[i];
      }
    }
  } else {
    // With no Fill, the first Min grows by the leftover. If there is no Min either, the end of the
    // area stays uncovered.
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind == Constraint::Kind::Min) {
        sizes[i] += remaining;
        break;
      }
    }
  }
  std::vector<Rect> out;
  out.reserve(constraints.size());
  std::uint32_t offset = 0;
  for (const auto size : sizes) {
    Rect r = area;
    if (direction == Direction::Vertical) {
      r.y = static_cast<std::uint16_t>(area.y + offset);
      r.height = static_cast<std::uint16_t>(size);
    } else {
      r.x = static_cast<std::uint16_t>(area.x + offset);
      r.width = static_cast<std::uint16_t>(size);
    }
    offset += size;
    out.push_back(r);
  }
  return out;
}

Rect centered_rect(std::uint16_t width, std::uint16_t height, Rect area) {
  // A height or width larger than the area is cut down by split, and both margins become 0.
  const auto rows = split(area, Direction::Vertical, {Fill(1), Length(height), Fill(1)});
  const auto columns = split(rows[1], Direction::Horizontal, {Fill(1), Length(width), Fill(1)});
  return columns[1];
}

}  // namespace orb::term
