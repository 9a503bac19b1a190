/*
 * Picks the user's locale from the environment, in the order LC_ALL, LC_MESSAGES, LANG.
 */
#include "orb/gui/link/locale_env.h"

#include "orb/proto/utf8.h"

namespace orb::gui::link {

std::optional<std::string> gui_locale_from_env(const proto::EnvironmentLookup& lookup) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = lookup(name);
    // An unusable value does not end the search: LC_ALL=C with LANG=de_DE.UTF-8 gives de_DE.UTF-8.
    if (!value || value->empty() || *value == "C" || *value == "POSIX" || !proto::utf8_is_valid(*value)) continue;
    return std::string(*value);
  }
  return std::nullopt;
}

}  // namespace orb::gui::link
