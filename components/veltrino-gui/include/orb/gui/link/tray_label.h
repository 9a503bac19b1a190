// The text of the tray's update item for a version, in the language the environment
// asks for (there is no user setting at hand where the tray is built).
#pragma once

#include <string>
#include <string_view>

#include "orb/proto/paths.h"

namespace orb::gui::link {

std::string update_tray_label(std::string_view version, const proto::EnvironmentLookup& lookup);

}  // namespace orb::gui::link
