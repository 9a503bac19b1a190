/*
 * Checks where popups land on a work area. Stack offsets are computed from the heights, then each
 * popup is placed from its anchor and offset and clamped into the area. The expected positions are
 * exact logical coordinates, so they also fix the popup width at 400 and the gap between popups at
 * 12.
 */
#include "orb/gui/popups/popup_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orb::gui::popups {
namespace {

using A = PopupAnchor;
const WorkArea kScreen{0, 0, 1920, 1040};

// Each popup of `heights` placed in order, as a restack places them.
std::vector<PopupPosition> stack_in(const WorkArea& area, PopupPlacement placement, std::vector<double> heights) {
  std::vector<PopupPosition> positions;
  // The offsets come from the whole list at once; each one covers the heights and gaps of the
  // popups before it.
  const auto offsets = popup_stack_offsets(heights);
  for (std::size_t i = 0; i < heights.size(); ++i) {
    positions.push_back(place_popup(area, placement, kPopupWidth, heights[i], offsets[i]));
  }
  return positions;
}

TEST(PlacePopup, StacksFromTheAnchorAndClampsIntoTheArea) {
  struct Case {
    const char* name;
    WorkArea area;
    PopupPlacement placement;
    std::vector<double> heights;
    std::vector<PopupPosition> expected;
  };
  // Top right: x = 1920 - 20 - 400 = 1500, and the second y = 20 + 230 + 12 = 262. Bottom anchors
  // grow upwards: 1040 - 20 - 230 = 790, then 790 - 12 - 160 = 618. Five popups of 240 would put
  // the last at 20 + 4 * 252 = 1028, so it clamps to 1040 - 240 = 800 and overlaps the fourth. An
  // area smaller than the popup gives the area's own origin, and no monitor counts as 1920 by
  // 1080.
  const std::vector<Case> cases = {
      {"top right", kScreen, {A::top_right, 20, 20}, {230, 160, 240}, {{1500, 20}, {1500, 262}, {1500, 434}}},
      {"bottom left", kScreen, {A::bottom_left, 20, 20}, {230, 160, 240}, {{20, 790}, {20, 618}, {20, 366}}},
      {"top centre", kScreen, {A::top_center, 0, 20}, {230, 160, 240}, {{760, 20}, {760, 262}, {760, 434}}},
      {"scale 1.5", logical_work_area(MonitorWorkArea{0, 0, 2880, 1560, 1.5}), {A::top_right, 20, 20},
       {230, 160, 240}, {{1500, 20}, {1500, 262}, {1500, 434}}},
      {"second monitor", logical_work_area(MonitorWorkArea{1920, 0, 2560, 1400, 1}), {A::bottom_right, 20, 20},
       {230}, {{4060, 1150}}},
      {"five clamp at the bottom", kScreen, {A::top_right, 20, 20}, {240, 240, 240, 240, 240},
       {{1500, 20}, {1500, 272}, {1500, 524}, {1500, 776}, {1500, 800}}},
      {"five clamp at the top", kScreen, {A::bottom_right, 20, 20}, {240, 240, 240, 240, 240},
       {{1500, 780}, {1500, 528}, {1500, 276}, {1500, 24}, {1500, 0}}},
      {"centre pushed off the left", kScreen, {A::top_center, -1000, 0}, {230}, {{0, 0}}},
      {"taller than the area", WorkArea{10, 30, 300, 100}, {A::bottom_right, 0, 0}, {230}, {{10, 30}}},
      {"no monitor", logical_work_area(std::nullopt), {A::bottom_right, 0, 0}, {80}, {{1520, 1000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stack_in(c.area, c.placement, c.heights), c.expected) << c.name;
  }
}

TEST(PlacePopup, ANaNLandsOnAnEdgeOfTheArea) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    PopupPlacement placement;
    PopupPosition expected;
  };
  const std::vector<Case> cases = {
      {{A::top_right, 20, 20}, {1500, 20}},     // y = oy: the clamp passes the NaN bound over
      {{A::bottom_right, 20, 20}, {1500, 0}},   // y itself NaN: the lower bound wins
  };
  for (const auto& c : cases) {
    // Here the height is NaN and the offset 0; the case below the loop swaps the two.
    auto at = place_popup(kScreen, c.placement, kPopupWidth, nan, 0);
    EXPECT_EQ(at, c.expected) << popup_anchor_name(c.placement.anchor);
    EXPECT_FALSE(std::isnan(at.x) || std::isnan(at.y));
  }
  // A NaN offset: the upper bound is taken first, so the popup sits at the bottom edge.
  auto at = place_popup(kScreen, {A::top_left, 20, 20}, kPopupWidth, 100, nan);
  // The bottom edge for a height of 100 is 1040 - 100 = 940.
  EXPECT_EQ(at, (PopupPosition{20, 940}));
}

}  // namespace
}  // namespace orb::gui::popups
