/*
 * Checks where the tray popover is placed for a given point and screen size, which point stands in
 * when it is opened from the menu, and how long after showing a focus loss is ignored. Placement
 * is compared with fixed positions, and the grace runs on a manual clock, so nothing here waits.
 */
#include "orb/gui/tray/popover_geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orb::gui::tray {
namespace {

TEST(PlaceTrayPopover, OpensNearThePointInsideTheScreen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double x, y;
    std::optional<ScreenSize> screen;
    PopoverPosition expected;
  };
  // On a 1920 wide screen x 1500 gives 1500 - 190 = 1310, but 1910 - 190 = 1720 is held at 1532,
  // which is 388 short of the edge, and 5 - 190 is negative and becomes 8. Without a monitor the
  // result is that of the 1920 wide screen.
  const std::vector<Case> cases = {
      {"upper half, below the point", 1500, 20, ScreenSize{1920, 1080}, {1310, 28}},
      {"lower half, above the point", 1500, 1000, ScreenSize{1920, 1080}, {1310, 412}},
      {"right edge", 1910, 0, ScreenSize{1920, 1080}, {1532, 8}},
      {"left edge", 5, 0, ScreenSize{1920, 1080}, {8, 8}},
      {"no primary monitor", 1910, 0, std::nullopt, {1532, 8}},
      {"wider screen", 2550, 0, ScreenSize{2560, 1440}, {2172, 8}},
      {"half pixels round", 1500.5, 20.4, ScreenSize{1920, 1080}, {1311, 28}},
      {"not a number", nan, nan, ScreenSize{1920, 1080}, {8, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_tray_popover(c.x, c.y, c.screen), c.expected) << c.name;
  }
}

TEST(MenuOpenAnchor, TopRightOfThePrimaryMonitor) {
  // Checks the position and not the anchor itself: an anchor anywhere near the right edge is held
  // at the same 1532.
  EXPECT_EQ(place_tray_popover(menu_open_anchor(ScreenSize{1920, 1080}).x, 0, ScreenSize{1920, 1080}),
            (PopoverPosition{1532, 8}));
  EXPECT_EQ(place_tray_popover(menu_open_anchor(ScreenSize{2560, 1440}).x, 0, ScreenSize{2560, 1440}),
            (PopoverPosition{2172, 8}));
  EXPECT_EQ(menu_open_anchor(std::nullopt).x, 1910);
}

TEST(PopoverGrace, AFocusLossSoonAfterShowingKeepsThePopover) {
  rt::ManualClock clock;
  PopoverGrace grace(clock);
  EXPECT_TRUE(grace.focus_loss_hides()) << "never shown";
  grace.shown();
  clock.advance(std::chrono::milliseconds(300));
  EXPECT_FALSE(grace.focus_loss_hides());
  // Now 500 ms after the showing: the grace ends somewhere after 300 ms and no later than this.
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(grace.focus_loss_hides());
  grace.shown();
  EXPECT_FALSE(grace.focus_loss_hides()) << "each showing starts the grace again";
}

}  // namespace
}  // namespace orb::gui::tray
