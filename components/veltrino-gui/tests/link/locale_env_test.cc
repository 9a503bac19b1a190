/*
 * Checks that the locale comes from the first usable variable, asked for through a lookup the
 * caller passes in, so the process's real environment plays no part.
 */
#include "orb/gui/link/locale_env.h"

#include <gtest/gtest.h>

#include <map>

namespace orb::gui::link {
namespace {

TEST(GuiLocaleFromEnv, TakesTheFirstUsableOfLcAllLcMessagesAndLang) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<std::string> expected;
  };
  // A value that is empty, "C", "POSIX" or not UTF-8 ("de_\xff") is passed over.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "en_GB"}}, "fr_FR.UTF-8"},
      {{{"LC_ALL", "C"}, {"LANG", "en_GB.UTF-8"}}, "en_GB.UTF-8"},
      {{{"LC_MESSAGES", "de_\xff"}, {"LANG", "nl_NL"}}, "nl_NL"},
  };
  for (const auto& c : cases) {
    auto lookup = [&c](std::string_view name) -> std::optional<std::string_view> {
      auto found = c.variables.find(std::string(name));
      if (found == c.variables.end()) return std::nullopt;
      // The view points into the case's own map, which outlives the call.
      return found->second;
    };
    EXPECT_EQ(gui_locale_from_env(lookup), c.expected);
  }
}

}  // namespace
}  // namespace orb::gui::link
