// The tray's update item "update_restart", with a separator after it: recorded with the
// tray menu when the tray is built, added for the first ready update, relabelled for a
// later one. Failures are logged, never reported: the tray simply goes without it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "orb/gui/updater/app_updater.h"

namespace orb::gui::updater {

inline constexpr const char* kUpdateItemId = "update_restart";

// Called once by the tray right after its menu exists.
void updater_tray_hook(const UpdaterRegistry& registry, std::shared_ptr<UpdateMenu> menu, std::size_t position);
void set_update_tray_item(AppUpdater& updater, std::string_view version);

}  // namespace orb::gui::updater
