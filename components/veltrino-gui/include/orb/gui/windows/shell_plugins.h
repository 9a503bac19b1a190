// The shell's own plugins that the pages use: "window" (moving, sizing, showing, hiding,
// focusing and closing windows, and listing them) and "event" (listening and emitting
// front-end events). A window command acts on the window named by the argument `label`,
// or on the calling window when there is none. Every other command of these plugins is
// granted by the permission table but not served, so it answers "not found".
#pragma once

#include "orb/gui/windows/command_router.h"
#include "orb/gui/windows/shell.h"

namespace orb::gui::windows {

class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(Shell& shell) : shell_(shell) {}
  bool handle(std::string_view command, CommandCall& call) override;

 private:
  Shell& shell_;
};

class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(Shell& shell) : shell_(shell) {}
  bool handle(std::string_view command, CommandCall& call) override;

 private:
  Shell& shell_;
};

}  // namespace orb::gui::windows
