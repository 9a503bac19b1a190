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

// The guard keeps the client bound until it goes; drop it before the process ends, so
// what is queued is delivered.
std::unique_ptr<CrashReportingGuard> program_reporting_start(std::string_view program, std::string_view version,
                                                             const std::filesystem::path& data_dir);

}  // namespace orb::telemetry
