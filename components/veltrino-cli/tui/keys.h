// The terminal UI's keys: the main view's keys per tab (tui_handle_key), the front
// pop-up's keys (tui_handle_modal_key) and pastes. A key that starts a request returns
// only after the reply and its toast, so keys act strictly one after another. Only
// presses count, characters match exactly, and of the modifiers only Control is read.
#pragma once

#include "app.h"

namespace orb::tui {

void tui_handle_key(TuiApp& app, const term::KeyEvent& key);
void tui_handle_modal_key(TuiApp& app, const term::KeyEvent& key);
void tui_handle_paste(TuiApp& app, std::string_view text);
void tui_selected_item_id(TuiApp& app);
void tui_quit_modal(TuiApp& app);
void tui_auth_form(TuiApp& app, bool register_account);
void tui_set_form_error(TuiApp& app, std::string text);

// The temporary file a typed text travels in (".veltrino-clipboard" in a fresh folder
// of the system's temporary folder).
tl::expected<std::filesystem::path, std::string> tui_clipboard_helper(std::string_view bytes);

}  // namespace orb::tui
