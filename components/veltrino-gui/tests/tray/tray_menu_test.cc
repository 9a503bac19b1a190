/*
 * Compares the tray menu's texts in each language with literal tables, and separately the escaping
 * that turns a text into a menu label. The title keeps its single underscore in the texts, so
 * doubling is the work of menu_label alone and has to be applied to them afterwards.
 */
#include "orb/gui/tray/tray_menu.h"

#include <gtest/gtest.h>

#include <vector>

namespace orb::gui::tray {
namespace {

TEST(TrayMenuTexts, EachLanguageAndATitleThatIsNeverTranslated) {
  struct Case {
    i18n::Language language;
    TrayMenuTexts expected;
  };
  const std::vector<Case> cases = {
      {i18n::Language::English,
       {"Veltrino \u2014 desk_1", "Visible to", "\U0001F30D Everyone", "\U0001F465 Contacts only",
        "\U0001F6AB No one", "Open Veltrino", "Quit"}},
      {i18n::Language::German,
       {"Veltrino \u2014 desk_1", "Sichtbar für", "\U0001F30D Alle", "\U0001F465 Nur Kontakte",
        "\U0001F6AB Niemand", "Veltrino öffnen", "Beenden"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_menu_texts("desk_1", c.language), c.expected);
}

TEST(MenuLabel, DoublesEveryUnderscoreSoNoneMarksAnAccessKey) {
  // "__a_" has three underscores and comes out with six: each is doubled by itself, so a pair
  // already in the text is not taken for an escaped one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"desk_1", "desk__1"}, {"__a_", "____a__"}, {"", ""}};
  for (const auto& [text, label] : cases) EXPECT_EQ(menu_label(text), label) << text;
}

}  // namespace
}  // namespace orb::gui::tray
