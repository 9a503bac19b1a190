#include "orb/gui/commands/standin_commands.h"

#include <string>

namespace orb::gui::commands {

void register_standin_commands(app::CommandDispatcher& dispatcher) {
  struct Standin {
    std::string_view name;
    const char* text;
  };
  constexpr const char* kPopups = "popups are not built yet";
  const Standin table[] = {
      {"show_test_popup", kPopups},
      {"set_popup_placement", kPopups},
      {"get_popup_placement", kPopups},
      {"popup_payload", kPopups},
      {"update_install", "updater not set up"},
  };
  for (const Standin& standin : table) {
    dispatcher.register_handler(standin.name,
                                [text = std::string(standin.text)](windows::CommandCall call) { call.reply.err(text); });
  }
}

}  // namespace orb::gui::commands
