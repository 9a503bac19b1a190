/*
 * Decides from an environment variable whether update checks run, and logs a line when they do
 * not.
 */
#include "setup_standins.h"

#include <cstdlib>
#include <string_view>

#include "orb/log/log.h"

namespace orb::gui::app {

bool updater_enabled(bool fallback) {
  const char* value = std::getenv("ORBAPPS_UPDATER");
  if (!value) return fallback;
  const std::string_view text = value;
  // The match is exact: "OFF", "1" or an empty value gives `fallback`.
  if (text == "off") return false;
  if (text == "on") return true;
  return fallback;
}

void updater_log_checks_off(bool enabled) {
  if (!enabled) {
    log::info("orb_desktop::updater",
              "update checks off (development build; ORBAPPS_UPDATER=on enables them)");
  }
}

}  // namespace orb::gui::app
