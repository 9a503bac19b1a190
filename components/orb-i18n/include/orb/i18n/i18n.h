// Catalogue lookups: the user-visible text of a key in a language, formatted
// with named arguments. A German key that is missing falls back to English,
// and a key missing from both comes back as the key itself, unformatted, so
// a lookup always yields some text. Each catalogue is parsed on the first
// lookup that needs it, once per process, whatever the number of threads.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "orb/i18n/language.h"
#include "orb/i18n/message_arg.h"

namespace orb::i18n {

std::string i18n_translate(Language language, std::string_view key,
                           std::span<const MessageArg> arguments);
std::string i18n_translate(Language language, std::string_view key,
                           std::initializer_list<MessageArg> arguments);

// i18n_translate with no arguments: placeholders stay as written.
std::string i18n_text(Language language, std::string_view key);

}  // namespace orb::i18n
