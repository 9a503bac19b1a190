// The language of the native clients' texts and how it is chosen. English is
// the default and the fallback of every other language, so a setting or a
// locale that names nothing known always ends in English, never in a failure.
#pragma once

#include <optional>
#include <string_view>

namespace orb::i18n {

enum class Language { English, German };

// "en" or "de".
std::string_view language_code(Language language);

// A code such as "de" or " EN ": trimmed of Unicode white space, ASCII letters
// compared without case; anything but exactly "en" or "de" is none.
std::optional<Language> language_from_code(std::string_view code);

// The language setting wins when it names a language (after cutting it before
// its first "-", "." or "_": "de-CH", "de_DE.UTF-8"); otherwise the locale
// decides the same way, and English when neither names one.
Language select_language(std::optional<std::string_view> setting,
                         std::optional<std::string_view> locale);

}  // namespace orb::i18n
