// The small window the tray icon opens: made on first use, undecorated, kept above the
// others, out of the taskbar and pager and not resizable, placed near the click in the
// primary monitor's physical pixels. A click toggles it; losing the focus hides it,
// except in the half second after it was shown. Everything runs on the main loop.
#pragma once

#include "orb/gui/tray/popover_geometry.h"
#include "orb/gui/windows/shell.h"

namespace orb::gui::tray {

class TrayPopover {
 public:
  explicit TrayPopover(windows::Shell& shell, PopoverGrace& grace = popover_grace_until())
      : shell_(shell), grace_(grace) {}

  // (x, y) in physical pixels of the screen.
  void toggle_tray_popover(double x, double y);
  // The "open" entry: toggled at the top right of the primary monitor.
  void toggle_at_top_right();
  // The popover's own focus changes.
  void on_tray_popover_event(bool focused);

 private:
  void place_and_show(windows::Window& window, double x, double y);

  windows::Shell& shell_;
  PopoverGrace& grace_;
};

}  // namespace orb::gui::tray
