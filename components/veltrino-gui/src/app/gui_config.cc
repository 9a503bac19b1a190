#include "orb/gui/app/gui_config.h"

#ifndef VELTRINO_UPDATE_ENDPOINT
#define VELTRINO_UPDATE_ENDPOINT ""
#endif
#ifndef VELTRINO_UPDATE_PUBKEY
#define VELTRINO_UPDATE_PUBKEY ""
#endif

namespace orb::gui::app {

GuiConfig gui_config_build() {
  GuiConfig config;
  config.product_name = "Veltrino";
  config.binary_name = "veltrino";
  config.version = "0.1.5";
  config.identifier = "app.veltrino";
  config.main_window = windows::window_layout_for("main", "index.html");
  config.update_endpoint = VELTRINO_UPDATE_ENDPOINT;
  config.update_public_key = VELTRINO_UPDATE_PUBKEY;
  config.update_install_mode = "passive";
  return config;
}

}  // namespace orb::gui::app
