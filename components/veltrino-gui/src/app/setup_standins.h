// What the set-up starts beside the window before the updater exists: the smallest
// behaviour the set-up needs of it.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <string>
#include <tl/expected.hpp>

namespace orb::gui::app {

// Whether update checks run: ORBAPPS_UPDATER "off" gives false, "on" true, else `fallback`.
bool updater_enabled(bool fallback);
void updater_log_checks_off(bool enabled);

}  // namespace orb::gui::app
