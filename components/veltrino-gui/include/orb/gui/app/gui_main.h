// The desktop program's entry. One instance runs per user: a later start hands its
// command line and working folder to the running one (its `--send` paths join the
// pending-send slot or go out as "share-files", and the main window is raised) and
// exits 0 without touching the display.
#pragma once

namespace orb::gui::app {

int gui_main(int argc, char** argv);

}  // namespace orb::gui::app
