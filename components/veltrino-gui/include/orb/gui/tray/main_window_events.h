// Closing the main window only hides it: the program lives on in the notification area
// until it is quit there. The first close of a run tells every window so, once.
#pragma once

#include <atomic>
#include <string_view>

#include "orb/gui/windows/shell.h"

namespace orb::gui::tray {

inline constexpr std::string_view kTrayNotice = "Veltrino is still running in the system tray";

// A close request of the main window: whether the window is kept (always, it is hidden).
// Emits "tray-notification" with kTrayNotice when `notice_sent` was still false.
bool on_main_window_close(windows::Shell& shell, std::atomic<bool>& notice_sent);

}  // namespace orb::gui::tray
