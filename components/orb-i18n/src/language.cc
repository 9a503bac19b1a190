/*
 * Maps codes, settings and locales to a language by trimming, cutting at the first separator and
 * comparing two lowered ASCII letters.
 */
#include "orb/i18n/language.h"

#include <string>

#include "unicode_space.h"

namespace orb::i18n {
namespace {

std::string_view before_separator(std::string_view text) {
  // With no separator, find_first_of gives npos and substr keeps the whole text.
  return text.substr(0, text.find_first_of("-._"));
}

std::optional<Language> language_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return language_from_code(before_separator(trim_unicode_space(*text)));
}

}  // namespace

std::string_view language_code(Language language) {
  return language == Language::German ? "de" : "en";
}

std::optional<Language> language_from_code(std::string_view code) {
  code = trim_unicode_space(code);
  if (code.size() != 2) return std::nullopt;
  std::string lowered(code);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "en") return Language::English;
  if (lowered == "de") return Language::German;
  return std::nullopt;
}

Language select_language(std::optional<std::string_view> setting,
                         std::optional<std::string_view> locale) {
  // A setting that names no known language counts as absent: "fr" with the locale "de_DE.UTF-8"
  // gives German, while "en" with that locale stays English.
  if (auto chosen = language_of(setting)) return *chosen;
  return language_of(locale).value_or(Language::English);
}

}  // namespace orb::i18n
