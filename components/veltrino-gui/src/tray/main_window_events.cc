/*
 * Answers each close of the main window with true and emits the tray notice on the first one.
 */
#include "orb/gui/tray/main_window_events.h"

namespace orb::gui::tray {

bool on_main_window_close(windows::Shell& shell, std::atomic<bool>& notice_sent) {
  // exchange returns the previous value, so just one caller ever sees false.
  if (!notice_sent.exchange(true)) shell.emit("tray-notification", std::string(kTrayNotice));
  return true;
}

}  // namespace orb::gui::tray
