#include "orb/gui/app/crash_reporting.h"

#include <atomic>

namespace orb::gui::app {
namespace {

std::atomic<bool> crash_reporting_enabled{false};

}  // namespace

void gui_global_flag_store(bool enabled) { crash_reporting_enabled.store(enabled); }
bool gui_crash_reporting_enabled() { return crash_reporting_enabled.load(); }

std::unique_ptr<GuiCrashReportingGuard> init_gui_crash_reporting(std::string_view, std::string_view) {
  return std::make_unique<GuiCrashReportingGuard>(GuiCrashReportingGuard{kGuiRelease});
}

}  // namespace orb::gui::app
