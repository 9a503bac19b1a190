#include "orb/i18n/i18n.h"

#include <cstdio>
#include <cstdlib>

#include "catalogue_set.h"

namespace orb::i18n {

std::string i18n_translate(Language language, std::string_view key,
                           std::span<const MessageArg> arguments) {
  auto text = embedded_catalogues().translate(language, key, arguments);
  if (!text) {
    // The embedded documents are part of the build; one that does not parse
    // is a broken build, not something a caller could recover from.
    std::fprintf(stderr, "%s\n", text.error().c_str());
    std::abort();
  }
  return std::move(*text);
}

std::string i18n_translate(Language language, std::string_view key,
                           std::initializer_list<MessageArg> arguments) {
  return i18n_translate(language, key,
                        std::span<const MessageArg>(arguments.begin(), arguments.size()));
}

std::string i18n_text(Language language, std::string_view key) {
  return i18n_translate(language, key, std::span<const MessageArg>());
}

}  // namespace orb::i18n
