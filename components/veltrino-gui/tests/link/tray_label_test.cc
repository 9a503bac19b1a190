/*
 * Checks the tray's update label with the version filled in, in the language the passed lookup
 * yields.
 */
#include "orb/gui/link/tray_label.h"

#include <gtest/gtest.h>

namespace orb::gui::link {
namespace {

TEST(UpdateTrayLabel, FillsTheVersionInTheEnvironmentsLanguage) {
  struct Case {
    std::optional<std::string> lang;
    std::string expected;
  };
  // "C" and an unset LANG both fall back to the English text.
  const std::vector<Case> cases = {
      {"en_GB.UTF-8", "Restart to update (v1.2.3)"},
      {"de_DE.UTF-8", "Zum Aktualisieren neu starten (v1.2.3)"},
      {"C", "Restart to update (v1.2.3)"},
      {std::nullopt, "Restart to update (v1.2.3)"},
  };
  for (const auto& c : cases) {
    auto lookup = [&c](std::string_view name) -> std::optional<std::string_view> {
      // Only LANG is answered, so LC_ALL and LC_MESSAGES read as unset.
      if (name == "LANG" && c.lang) return *c.lang;
      return std::nullopt;
    };
    EXPECT_EQ(update_tray_label("1.2.3", lookup), c.expected) << c.lang.value_or("unset");
  }
}

}  // namespace
}  // namespace orb::gui::link
