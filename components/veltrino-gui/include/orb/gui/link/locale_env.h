// The language the environment asks for, where no setting of the user's is at hand:
// LC_ALL, LC_MESSAGES, LANG, the first that is set, valid UTF-8, not empty and neither
// "C" nor "POSIX".
#pragma once

#include <optional>
#include <string>

#include "orb/proto/paths.h"

namespace orb::gui::link {

std::optional<std::string> gui_locale_from_env(const proto::EnvironmentLookup& lookup);

}  // namespace orb::gui::link
