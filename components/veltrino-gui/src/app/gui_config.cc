/*
 * Gathers the fixed identity of the program, the main window's layout and the updater's built-in
 * endpoint and key into one value, which gui_main obtains through its large-stack thread.
 */
#include "orb/gui/app/gui_config.h"

#include "orb/gui/updater/update_settings.h"

namespace orb::gui::app {

GuiConfig gui_config_build() {
  GuiConfig config;
  config.product_name = "Veltrino";
  config.binary_name = "veltrino";
  config.version = "0.1.5";
  config.identifier = "app.veltrino";
  config.main_window = windows::window_layout_for("main", "index.html");
  const auto updater = updater::updater_settings_built_in();
  config.update_endpoint = updater.endpoint;
  config.update_public_key = updater.pubkey;
  config.update_install_mode = "passive";
  return config;
}

}  // namespace orb::gui::app
