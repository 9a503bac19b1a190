#include "orb/gui/app/crash_reporting.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "orb/proto/paths.h"
#include "orb/proto/process_environment.h"
#include "orb/telemetry/report/program_reports.h"
#include "orb/telemetry/report/report_settings.h"

namespace orb::gui::app {
namespace {

// Set by the start; the program's name in its crash records' file names.
std::string crash_program;
std::filesystem::path crash_data_dir;
// Whether the start has run and the pending records still wait for the first consent.
std::atomic<bool> pending_crashes{false};

}  // namespace

void gui_global_flag_store(bool enabled) {
  telemetry::telemetry_set_reporting_enabled(enabled);
  if (pending_crashes.exchange(false)) telemetry::program_crash_reports_send(crash_data_dir, crash_program);
}

bool gui_crash_reporting_enabled() { return telemetry::telemetry_reporting_enabled(); }

std::unique_ptr<telemetry::CrashReportingGuard> init_gui_crash_reporting(std::string_view name,
                                                                         std::string_view version) {
  crash_program = std::string(name);
  crash_data_dir = proto::paths_data_dir(proto::paths_environment_read(proto::process_environment_value));
  auto guard = telemetry::program_reporting_start(name, version, crash_data_dir, telemetry::PendingCrashReports::Keep);
  pending_crashes.store(true);
  return guard;
}

}  // namespace orb::gui::app
