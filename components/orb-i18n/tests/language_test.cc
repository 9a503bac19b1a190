/*
 * Covers the choice of language from a user setting and a system locale, and the conversion
 * between languages and their two-letter codes. select_language tries the setting, then the
 * locale, then settles on English, so it has an answer for any row here. language_from_code is
 * stricter: it takes a bare code and yields nothing for the rest.
 */
#include "orb/i18n/language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace orb::i18n {
namespace {

struct SelectCase {
  std::optional<std::string_view> setting;
  std::optional<std::string_view> locale;
  Language expected;
};

// A value that names no supported language is passed over like an absent one: "system" leaves the
// decision to "de_AT". Only the part before "-", "_" or "." counts, after trimming and ignoring
// case, so " De-ch " is German. "@" does not end that part, which is why "de@euro" falls through
// to English, and "_de" has nothing before its separator.
TEST(SelectLanguage, SettingWinsThenLocaleThenEnglish) {
  const SelectCase cases[] = {
      {"de", "en_US.UTF-8", Language::German},
      {"system", "de_AT", Language::German},
      {"it", std::nullopt, Language::English},
      {std::nullopt, "EN", Language::English},
      {" De-ch ", std::nullopt, Language::German},
      {"", "de_DE.UTF-8", Language::German},
      {"en", "de_DE", Language::English},
      {std::nullopt, "C.UTF-8", Language::English},
      {std::nullopt, "fr_FR", Language::English},
      {std::nullopt, std::nullopt, Language::English},
      {std::nullopt, "\u00a0de.UTF-8", Language::German},
      {"deu", "en", Language::English},
      {"_de", "de", Language::German},
      {"de@euro", std::nullopt, Language::English},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_language(c.setting, c.locale), c.expected)
        << "setting " << c.setting.value_or("(none)") << ", locale " << c.locale.value_or("(none)");
  }
}

// Surrounding white space is trimmed, including the ideographic space U+3000, but a region is not
// cut off: "de-DE" gives nothing here although select_language accepts such forms. The last row is
// two characters but three bytes.
TEST(LanguageFromCode, OnlyTwoLetterEnOrDeInAnyCase) {
  const std::pair<std::string_view, std::optional<Language>> cases[] = {
      {"en", Language::English},
      {"DE", Language::German},
      {"dE", Language::German},
      {" en\t", Language::English},
      {"\u3000de\u3000", Language::German},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"e", std::nullopt},
      {"eng", std::nullopt},
      {"fr", std::nullopt},
      {"de-DE", std::nullopt},
      {"d e", std::nullopt},
      {"\xc3\x84n", std::nullopt},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(language_from_code(code), expected) << "code \"" << code << "\"";
  }
}

TEST(LanguageCode, NamesTheCatalogueFile) {
  EXPECT_EQ(language_code(Language::English), "en");
  EXPECT_EQ(language_code(Language::German), "de");
}

}  // namespace
}  // namespace orb::i18n
