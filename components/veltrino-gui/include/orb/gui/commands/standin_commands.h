// The commands whose work is not built yet answer with a named text of their own: the
// update install. Each answers once, as every command does, so the page never waits on
// them.
#pragma once

#include "orb/gui/commands/command_dispatcher.h"

namespace orb::gui::commands {

void register_standin_commands(app::CommandDispatcher& dispatcher);

}  // namespace orb::gui::commands
