// The program's built-in configuration: fixed at build time, never read from a file.
// The update endpoint and key come from the build's options and are empty unless a
// release build gives them.
#pragma once

#include <string>

#include "orb/gui/windows/shell.h"

namespace orb::gui::app {

struct GuiConfig {
  std::string product_name;
  std::string binary_name;
  std::string version;
  std::string identifier;
  windows::WindowLayout main_window;
  std::string update_endpoint;
  std::string update_public_key;
  std::string update_install_mode;
};

GuiConfig gui_config_build();

}  // namespace orb::gui::app
