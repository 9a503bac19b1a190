/*
 * Checks how a popup placement is read from JSON, clamped, written and stored. Reading is strict
 * about form and lenient about range: a malformed text gives the default placement as a whole,
 * while offsets that read but lie too far out are pulled to the nearest bound. Writing clamps as
 * well, so a written text reads back as the clamped value.
 */
#include "orb/gui/popups/popup_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace orb::gui::popups {
namespace {

using A = PopupAnchor;
// What a failed or missing read falls back to, and what the store holds before anything is stored.
const PopupPlacement kDefault{A::top_right, 20, 20};

TEST(PopupPlacementRead, TakesBothFormsAndClampsWhatReads) {
  struct Case {
    std::string text;
    PopupPlacement expected;
  };
  const std::vector<Case> cases = {
      {R"({"anchor":"bottom_left","offset_x":5,"offset_y":6})", {A::bottom_left, 5, 6}},
      {" \t\r\n{ \"offset_y\" : 6 , \"anchor\" : \"top_left\" , \"offset_x\" : 5 } \n", {A::top_left, 5, 6}},
      {R"(["bottom_left",5,6])", {A::bottom_left, 5, 6}},
      {R"({"anchor":"top_center","offset_x":-1500,"offset_y":-5})", {A::top_center, -1000, 0}},
      {R"({"anchor":"top_left","offset_x":-30,"offset_y":2000})", {A::top_left, 0, 1000}},
      {R"({"anchor":"top_center","offset_x":-200,"offset_y":0})", {A::top_center, -200, 0}},
      {R"({"anchor":{"bottom_right":null},"offset_x":1,"offset_y":2})", {A::bottom_right, 1, 2}},
      {R"({"anchor":"top_left","x":{"a":1,"a":[true]},"offset_x":3,"offset_y":4,"anchor_":"TOP"})",
       {A::top_left, 3, 4}},
      {R"({"anchor":"top_right","offset_x":2147483647,"offset_y":-2147483648})", {A::top_right, 1000, 0}},
      {R"({"anchor":"top_c\u0065nter","offset_x":-1,"offset_y":1})", {A::top_center, -1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_popup_placement(c.text), c.expected) << c.text;
  }
}

TEST(PopupPlacementRead, AnythingElseIsTheDefaultAndSaysWhy) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the explanation, or empty
  };
  // One bad member spoils the whole text, and no good member is kept. Offsets must be written as
  // integers, so 20.0 and 2e1 fail although their value is whole, and 3000000000 fails because it
  // is beyond 32 bits instead of being clamped. Anchor names are case-sensitive. A byte order
  // mark, a comment or anything but blanks after the value is refused too.
  const std::vector<Case> cases = {
      {R"({"anchor":"top_left","offset_x":1,"offset_x":2,"offset_y":3})", "duplicate field `offset_x`"},
      {R"({"anchor":"top_left","offset_x":1})", "missing field `offset_y`"},
      {R"({"offset_x":1,"offset_y":1})", "missing field `anchor`"},
      {R"({"anchor":"TOP_LEFT","offset_x":1,"offset_y":1})",
       "`top_left`, `top_center`, `top_right`, `bottom_left`, `bottom_right`"},
      {R"({"anchor":"Top_left","offset_x":1,"offset_y":1})", "`top_left`, `top_center`"},
      {R"({"anchor":{"top_left":1},"offset_x":1,"offset_y":1})", ""},
      {R"({"anchor":{"top_left":null,"top_right":null},"offset_x":1,"offset_y":1})", ""},
      {R"({"anchor":"top_left","offset_x":20.0,"offset_y":1})", "offset_x"},
      {R"({"anchor":"top_left","offset_x":2e1,"offset_y":1})", "offset_x"},
      {R"({"anchor":"top_left","offset_x":3000000000,"offset_y":1})", "offset_x"},
      {R"({"anchor":"top_left","offset_x":1,"offset_y":-2147483649})", "offset_y"},
      {R"({"anchor":"top_left","offset_x":"1","offset_y":1})", "offset_x"},
      {R"({"anchor":"top_left","offset_x":null,"offset_y":1})", "offset_x"},
      {R"({"anchor":"top_left","offset_x":1,"offset_y":1} x)", ""},
      {R"({"anchor":"top_left","offset_x":1,"offset_y":1}{})", ""},
      {R"(["bottom_left",5])", "struct PopupPlacement with 3 elements"},
      {R"(["bottom_left",5,6,7])", "struct PopupPlacement with 3 elements"},
      {"null", "struct PopupPlacement"},
      {"\"top_left\"", "struct PopupPlacement"},
      {"42", "struct PopupPlacement"},
      {"", ""},
      {" \n\t", ""},
      {"\xEF\xBB\xBF{\"anchor\":\"top_left\",\"offset_x\":1,\"offset_y\":1}", ""},
      {"{\"anchor\":\"top_left\",\"offset_x\":1,\"offset_y\":1,/*c*/}", ""},
  };
  for (const auto& c : cases) {
    auto read = read_popup_placement(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // An empty reason is found in any string, so those cases check only that the read fails.
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << c.text << " -> " << read.error();
    EXPECT_EQ(parse_popup_placement(c.text), kDefault) << c.text;
  }
  // No text at all gives the default as well.
  EXPECT_EQ(parse_popup_placement(std::nullopt), kDefault);
}

TEST(PopupPlacementClamp, BoundsFollowTheAnchorAndAClampedValueStays) {
  struct Case {
    PopupPlacement in;
    PopupPlacement out;
  };
  // Horizontally only top_center goes below zero, down to -1000, because its offset is measured
  // from the middle; the corner anchors start at 0. The vertical offset runs from 0 to 1000 for
  // each anchor here.
  const std::vector<Case> cases = {
      {{A::top_center, -200, 5}, {A::top_center, -200, 5}},
      {{A::top_left, -200, 5}, {A::top_left, 0, 5}},
      {{A::bottom_right, 1001, 1001}, {A::bottom_right, 1000, 1000}},
      {{A::top_center, INT32_MIN, INT32_MIN}, {A::top_center, -1000, 0}},
      {{A::bottom_left, INT32_MAX, INT32_MAX}, {A::bottom_left, 1000, 1000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popup_placement_clamp(c.in), c.out);
    // Clamping twice must change nothing more, or a placement would drift each time it is stored
    // and loaded.
    EXPECT_EQ(popup_placement_clamp(c.out), c.out);
  }
}

TEST(PopupPlacementWrite, CompactMembersInOrderAfterClamping) {
  struct Case {
    PopupPlacement in;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kDefault, R"({"anchor":"top_right","offset_x":20,"offset_y":20})"},
      {{A::bottom_right, 0, 1000}, R"({"anchor":"bottom_right","offset_x":0,"offset_y":1000})"},
      {{A::top_right, 5000, -3}, R"({"anchor":"top_right","offset_x":1000,"offset_y":0})"},
      {{A::top_center, -7, 0}, R"({"anchor":"top_center","offset_x":-7,"offset_y":0})"},
      {{A::top_left, 1, 2}, R"({"anchor":"top_left","offset_x":1,"offset_y":2})"},
      {{A::bottom_left, 1, 2}, R"({"anchor":"bottom_left","offset_x":1,"offset_y":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popup_placement_write(c.in), c.text);
    // For {top_right, 5000, -3} both sides are {top_right, 1000, 0}.
    EXPECT_EQ(parse_popup_placement(c.text), popup_placement_clamp(c.in));
  }
}

TEST(PopupPlacementStore, DefaultUntilStoredThenTheClampedValue) {
  // Holds only while nothing in this process has stored another placement.
  EXPECT_EQ(load_popup_placement(), kDefault);
  store_popup_placement({A::top_right, -50, 50});
  EXPECT_EQ(load_popup_placement(), (PopupPlacement{A::top_right, 0, 50}));
  // The stored value outlives the test, so the default is put back for whatever runs next.
  store_popup_placement(kDefault);
}

}  // namespace
}  // namespace orb::gui::popups
