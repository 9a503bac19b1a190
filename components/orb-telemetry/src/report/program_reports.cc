/*
 * Starts crash reporting for a program and sends the crash files that earlier runs left. The start
 * binds a client, connects the log to it, installs the crash capture and, when asked, sends what
 * is pending. The later send works through whichever client is bound by then and does nothing
 * without an enabled one.
 */
#include "orb/telemetry/report/program_reports.h"

#include <cstdlib>

#include "orb/telemetry/crash/crash_capture.h"

namespace orb::telemetry {

std::unique_ptr<CrashReportingGuard> program_reporting_start(std::string_view program, std::string_view version,
                                                             const std::filesystem::path& data_dir,
                                                             PendingCrashReports pending) {
  auto guard = init_crash_reporting(program, version);
  // Once per process: the layer reads whichever client is bound at the time.
  static const log::SinkRegistration layer = log::add_sink(std::make_shared<ReportLayer>());
  (void)layer;
  // Without a usable report address no capture is installed, yet the caller still gets a guard to
  // hold.
  if (!guard->client()->enabled()) return guard;
  const auto settings = report_settings_from(program, version, std::getenv(std::string(kCrashDsnVariable).c_str()),
                                             std::getenv(std::string(kCrashEnvVariable).c_str()));
  // The pending send also depends on the install having succeeded.
  if (crash_capture_install({data_dir, std::string(program), settings.release, settings.environment}) &&
      pending == PendingCrashReports::SendAtStart) {
    crash_reports_send_pending(data_dir, program, *guard->client());
  }
  return guard;
}

void program_crash_reports_send(const std::filesystem::path& data_dir, std::string_view program) {
  auto client = report_client_current();
  if (client && client->enabled()) crash_reports_send_pending(data_dir, program, *client);
}

}  // namespace orb::telemetry
