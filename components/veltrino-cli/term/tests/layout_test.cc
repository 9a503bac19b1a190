/*
 * Checks how split divides a rectangle among constraints, and the arithmetic of centered_rect,
 * inner and intersection. The table cuts one area vertically and verifies sizes as well as
 * positions; the other tests work on single rectangles, including ones too small for what is
 * asked.
 */
#include "orb/term/layout.h"

#include <gtest/gtest.h>

namespace orb::term {
namespace {

struct SplitCase {
  const char* name;
  std::uint16_t total;
  std::vector<Constraint> constraints;
  std::vector<std::uint16_t> sizes;
};

class SplitTable : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, CutsTheAreaInOrder) {
  // The origin is away from zero so that pieces placed relative to 0 instead of the area would be
  // noticed.
  const Rect area{3, 5, 40, GetParam().total};
  const auto rects = split(area, Direction::Vertical, GetParam().constraints);
  // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(rects.size(), GetParam().sizes.size()) << GetParam().name;
  std::uint16_t y = area.y;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    EXPECT_EQ(rects[i].height, GetParam().sizes[i]) << GetParam().name << " #" << i;
    EXPECT_EQ(rects[i].y, y) << GetParam().name << " #" << i;
    EXPECT_EQ(rects[i].x, 3);
    EXPECT_EQ(rects[i].width, 40);
    // Pieces must touch without gaps, so the next one starts where this one ends. Adding two
    // 16-bit values gives an int, hence the cast.
    y = static_cast<std::uint16_t>(y + rects[i].height);
  }
}

// Space that is left goes to Fill by weight, the last one taking the rounding remainder: 30 - 7 =
// 23 gives 11 and 12. Without a Fill the first Min gets it: 6 - 3 = 3 makes its 1 a 4. When space
// runs short, earlier constraints are served first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTable,
    testing::Values(
        SplitCase{"frame rows", 30, {Length(1), Length(0), Length(1), Min(3), Length(1)}, {1, 0, 1, 27, 1}},
        SplitCase{"frame rows with banner", 30, {Length(1), Length(1), Length(1), Min(3), Length(1)}, {1, 1, 1, 26, 1}},
        SplitCase{"too small: later ones cut", 5, {Length(1), Length(1), Length(1), Min(3), Length(1)}, {1, 1, 1, 2, 0}},
        SplitCase{"centred", 30, {Fill(1), Length(7), Fill(1)}, {11, 7, 12}},
        SplitCase{"centred, taller than area", 5, {Fill(1), Length(7), Fill(1)}, {0, 5, 0}},
        SplitCase{"fill thirds", 10, {Fill(1), Length(1), Fill(1)}, {4, 1, 5}},
        SplitCase{"fill weights", 12, {Fill(1), Fill(2)}, {4, 8}},
        SplitCase{"first min takes the rest", 6, {Min(1), Length(1), Min(1)}, {4, 1, 1}},
        SplitCase{"no fill or min: rest unused", 9, {Length(1), Length(1), Length(1), Length(1)}, {1, 1, 1, 1}},
        SplitCase{"zero area", 0, {Length(1), Min(3)}, {0, 0}}),
    [](const testing::TestParamInfo<SplitCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(Layout, HorizontalSplitMovesX) {
  const auto rects = split(Rect{2, 1, 10, 3}, Direction::Horizontal, {Length(4), Fill(1)});
  EXPECT_EQ(rects[0], (Rect{2, 1, 4, 3}));
  EXPECT_EQ(rects[1], (Rect{6, 1, 6, 3}));
}

TEST(Layout, CenteredRectShrinksToTheArea) {
  // Offsets round down: (100 - 60) / 2 = 20 and (30 - 7) / 2 = 11. The extra parentheses keep the
  // macro from splitting at the commas in the braces.
  EXPECT_EQ(centered_rect(60, 7, Rect{0, 0, 100, 30}), (Rect{20, 11, 60, 7}));
  EXPECT_EQ(centered_rect(60, 7, Rect{0, 0, 40, 30}), (Rect{0, 11, 40, 7}));
  EXPECT_EQ(centered_rect(64, 22, Rect{0, 0, 40, 10}), (Rect{0, 0, 40, 10}));
}

TEST(Layout, InnerAndIntersection) {
  EXPECT_EQ((Rect{0, 0, 5, 4}.inner()), (Rect{1, 1, 3, 2}));
  // One column can't give up two for the borders; the result is empty instead of wrapping round to
  // a huge width.
  EXPECT_TRUE((Rect{0, 0, 1, 4}.inner()).empty());
  EXPECT_EQ((Rect{0, 0, 5, 5}.intersection(Rect{3, 3, 5, 5})), (Rect{3, 3, 2, 2}));
  EXPECT_TRUE((Rect{0, 0, 2, 2}.intersection(Rect{5, 5, 1, 1})).empty());
}

}  // namespace
}  // namespace orb::term
