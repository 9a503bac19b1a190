// A program's reporting at its start, after its console sink: the crash-report client
// from VELTRINO_CRASH_DSN and VELTRINO_CRASH_ENV, the logging layer that turns ERROR
// events into reports and WARN and INFO into breadcrumbs, and, with an enabled client
// only, crash capture and the records of the program's crashed runs sent. The consent
// switch is the caller's: it sets it from the stored consent first.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "orb/telemetry/report/report_client.h"

namespace orb::telemetry {

// When the records of crashed runs are sent: at start, or when the program first knows
// the user's consent (program_crash_reports_send).
enum class PendingCrashReports { SendAtStart, Keep };

// The guard keeps the client bound until it goes; drop it before the process ends, so
// what is queued is delivered.
std::unique_ptr<CrashReportingGuard> program_reporting_start(
    std::string_view program, std::string_view version, const std::filesystem::path& data_dir,
    PendingCrashReports pending = PendingCrashReports::SendAtStart);

// The program's crash records in `data_dir` through the bound client, when it is enabled;
// every file is deleted. Nothing without an enabled client.
void program_crash_reports_send(const std::filesystem::path& data_dir, std::string_view program);

}  // namespace orb::telemetry
