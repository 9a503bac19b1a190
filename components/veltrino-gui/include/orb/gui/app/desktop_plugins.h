// The plugins of the desktop around the windows: "shell" opens web, mail and telephone
// links with the user's handlers (never a local path or file URL: the filter refuses
// them), "dialog" runs the system's open and save dialogs, and "autostart" writes or
// removes the start-at-login entry, which starts the program with "--minimized". Each
// answers on the main loop; a failure is an error answer to the page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orb/gui/windows/autostart.h"
#include "orb/gui/windows/command_router.h"
#include "orb/gui/windows/shell.h"

namespace orb::gui::app {

// The shell-open filter and its refusal.
inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool shell_open_allowed(std::string_view target);
// "argument 0 does not match {pattern}".
std::string shell_open_refusal_text();

class ShellOpenPlugin final : public windows::Plugin {
 public:
  bool handle(std::string_view command, windows::CommandCall& call) override;
};

class DialogPlugin final : public windows::Plugin {
 public:
  explicit DialogPlugin(windows::Shell& shell) : shell_(shell) {}
  bool handle(std::string_view command, windows::CommandCall& call) override;

 private:
  windows::Shell& shell_;
};

// "is_enabled", "enable" and "disable" on the shell's start-at-login facility.
class AutostartPlugin final : public windows::Plugin {
 public:
  explicit AutostartPlugin(const windows::AutostartFacility& facility) : facility_(facility) {}
  bool handle(std::string_view command, windows::CommandCall& call) override;

 private:
  const windows::AutostartFacility& facility_;
};

}  // namespace orb::gui::app
