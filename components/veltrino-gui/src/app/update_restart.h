// How the running program hands over to an installed release: the bus names it holds
// (the application's and the tray item's) are given up and answered first, because the
// new image keeps this pid and would otherwise find them taken and start as a second
// instance; then the program image is replaced with this start's arguments.
#pragma once

#include <string>
#include <vector>

#include "orb/gui/updater/update_install.h"

namespace orb::gui::app {

// ReleaseName of each name on the session bus, each answered before the next.
void release_bus_names(const std::vector<std::string>& names);

updater::RestartPlan update_restart_plan(std::vector<std::string> start_arguments,
                                         std::function<std::vector<std::string>()> held_names);

}  // namespace orb::gui::app
