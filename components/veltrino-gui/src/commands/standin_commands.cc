/*
 * Registers a handler for each command in a small table that answers the call with that row's
 * fixed error text and does nothing else.
 */
#include "orb/gui/commands/standin_commands.h"

#include <string>

namespace orb::gui::commands {

void register_standin_commands(app::CommandDispatcher& dispatcher) {
  struct Standin {
    std::string_view name;
    const char* text;
  };
  const Standin table[] = {
      {"update_install", "updater not set up"},
  };
  for (const Standin& standin : table) {
    dispatcher.register_handler(standin.name,
                                [text = std::string(standin.text)](windows::CommandCall call) { call.reply.err(text); });
  }
}

}  // namespace orb::gui::commands
