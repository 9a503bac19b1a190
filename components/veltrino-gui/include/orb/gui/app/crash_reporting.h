// The program's crash reporting: the report client of the service's telemetry layer,
// released as "veltrino-app@0.1.5", its logging layer and crash capture. The consent
// switch is off from the first instruction of the run until the first connection to the
// service (or a change of the diagnostics setting) sets it; while it is off every event
// and breadcrumb is dropped. The records of earlier runs' crashes are sent once the first
// connection has told the consent.
#pragma once

#include <memory>
#include <string_view>

#include "orb/telemetry/report/report_client.h"

namespace orb::gui::app {

inline constexpr std::string_view kGuiRelease = "veltrino-app@0.1.5";

// The consent switch. The first store after the start also sends the crash records of
// earlier runs (dropped unsent, and deleted, when it says no).
void gui_global_flag_store(bool enabled);
bool gui_crash_reporting_enabled();

// Starts the client after the console sink; the guard delivers what is queued when it goes.
std::unique_ptr<telemetry::CrashReportingGuard> init_gui_crash_reporting(std::string_view name,
                                                                         std::string_view version);

}  // namespace orb::gui::app
