// What the set-up starts beside the window before the updater and the notification-area
// icon exist: each stands in for its later
// piece with the smallest behaviour the set-up needs. There is no tray yet, so the
// program takes the no-tray road (the main window is always shown).
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <tl/expected.hpp>

namespace orb::gui::app {

// Whether update checks run: ORBAPPS_UPDATER "off" gives false, "on" true, else `fallback`.
bool updater_enabled(bool fallback);
void updater_log_checks_off(bool enabled);
tl::expected<void, std::string> build_tray();

}  // namespace orb::gui::app
