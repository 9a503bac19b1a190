// update_install: the ready update installed on a blocking worker, the call answered
// with null (which the page never sees, since success restarts the program) or the
// install's text unchanged ("busy" is the hold the page shows as such).
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/updater/update_install.h"

namespace orb::gui::commands {

void register_update_commands(app::CommandDispatcher& dispatcher, boost::asio::thread_pool& blocking,
                              const updater::UpdaterRegistry& registry, updater::UpdateInstaller installer);

}  // namespace orb::gui::commands
