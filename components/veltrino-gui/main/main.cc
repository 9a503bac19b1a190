/*
 * Hands the process arguments to gui_main and returns its exit status.
 */
#include "orb/gui/app/gui_main.h"

int main(int argc, char** argv) { return orb::gui::app::gui_main(argc, argv); }
