// The program's crash-reporting switch, off from the first instruction of the run until
// the first connection to the service (or a change of the diagnostics setting) sets it.
// The crash-report client itself comes with the telemetry layer; until then the guard
// stands for its lifetime and nothing is captured or sent.
#pragma once

#include <memory>
#include <string_view>

namespace orb::gui::app {

inline constexpr std::string_view kGuiRelease = "veltrino-app@0.1.5";

void gui_global_flag_store(bool enabled);
bool gui_crash_reporting_enabled();

struct GuiCrashReportingGuard {
  std::string_view release;
};

std::unique_ptr<GuiCrashReportingGuard> init_gui_crash_reporting(std::string_view name,
                                                                 std::string_view version);

}  // namespace orb::gui::app
