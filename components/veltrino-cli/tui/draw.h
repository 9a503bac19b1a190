// One frame of the terminal UI from its state: header, banner while the connection is
// lost, tab bar, the selected tab's body, footer (toast or key hints), and the front
// pop-up over all of it. Drawing changes nothing in the state but the lists' offsets.
#pragma once

#include "app.h"
#include "orb/term/terminal.h"
#include "orb/term/widgets.h"

namespace orb::tui {

void tui_draw(term::Frame& frame, TuiApp& app);
void tui_draw_modal(term::Frame& frame, const Modal& modal, Language language, term::Rect area);
term::Block tui_body_block(std::string title);
term::Block tui_modal_block(std::string title);

}  // namespace orb::tui
