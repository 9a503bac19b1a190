/*
 * Checks the registry of open popups: adding one gives it an id, a window label and a numbered
 * title, and the stack lists the open ones oldest first with their offsets. Offsets follow from
 * the current heights, so resizing or removing a popup shifts those after it. The number of open
 * popups is capped, and a removal makes room again.
 */
#include "orb/gui/popups/popup_registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace orb::gui::popups {
namespace {

TEST(PopupRegistry, NumbersEveryKindFromZeroAndStacksOldestFirst) {
  PopupRegistry registry;
  auto text = registry.add(text_popup_payload("Bea", "hi"), 230, "Incoming Text");
  // The title's wording is the caller's: a text payload is registered here as a transfer.
  auto file = registry.add(text_popup_payload("Bea", "file"), 160, "Incoming Transfer");
  auto third = registry.add(text_popup_payload("Bea", "3"), 240, "Incoming Text");
  ASSERT_TRUE(text && file && third);
  EXPECT_EQ(text->title, "Incoming Text #0");
  EXPECT_EQ(file->title, "Incoming Transfer #1");
  EXPECT_EQ(text->label, "transfer-popup-" + proto::uuid_to_string(text->id));

  auto stack = registry.stack();
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_EQ(stack[0].label, text->label);
  // 230 + 12 + 160 + 12 = 414, the two older popups and a gap after each.
  EXPECT_EQ(stack[2].offset, 230 + 12 + 160 + 12);

  // A resized popup moves the ones after it; a removed one closes the gap.
  EXPECT_TRUE(registry.set_height(text->id, 300));
  // 300 + 12 = 312.
  EXPECT_EQ(registry.stack()[1].offset, 312);
  EXPECT_TRUE(registry.remove(file->id));
  stack = registry.stack();
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0].offset, 0);
  // The third popup has moved up into the removed one's place, from 300 + 12 + 160 + 12 = 484 to
  // 312.
  EXPECT_EQ(stack[1].offset, 312);
  EXPECT_FALSE(registry.payload(file->id).has_value());
  EXPECT_FALSE(registry.remove(file->id));
  // An id that is gone changes nothing and gives false.
  EXPECT_FALSE(registry.set_height(file->id, 10));

  // The payload stays readable until the entry goes, and numbers are never reused.
  EXPECT_EQ(registry.payload(text->id), registry.payload(text->id));
  EXPECT_TRUE(registry.payload(text->id).has_value());
  auto next = registry.add(text_popup_payload("Bea", "4"), 230, "Incoming Text");
  EXPECT_EQ(next->title, "Incoming Text #3");
}

TEST(PopupRegistry, AFullStackTurnsTheNextPopupAway) {
  PopupRegistry registry;
  std::vector<RegisteredPopup> open;
  for (std::size_t i = 0; i < PopupRegistry::kMaxOpen; ++i) {
    auto added = registry.add(text_popup_payload("Bea", "x"), 230, "Incoming Text");
    ASSERT_TRUE(added.has_value()) << i;
    open.push_back(*added);
  }
  auto refused = registry.add(text_popup_payload("Bea", "x"), 230, "Incoming Text");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "too many incoming popups open (16)");
  EXPECT_EQ(registry.size(), 16u);
  // Any removal frees a slot; the oldest need not be the one to go.
  registry.remove(open.front().id);
  auto again = registry.add(text_popup_payload("Bea", "x"), 230, "Incoming Text");
  ASSERT_TRUE(again.has_value());
  // The sixteen popups took #0 to #15, and the refused one used up no number.
  EXPECT_EQ(again->title, "Incoming Text #16");
}

}  // namespace
}  // namespace orb::gui::popups
