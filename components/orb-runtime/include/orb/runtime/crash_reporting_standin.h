// Crash reporting of the service and the command line until the telemetry layer brings
// the crash-report client: no report
// service is built in, and this build sends no crash reports even when an address is
// given, which it says once at start. The guard stands for the client's lifetime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orb::runtime {

// The variable that names the crash-report service's address.
inline constexpr std::string_view kCrashDsnVariable = "VELTRINO_CRASH_DSN";

struct CrashReportingGuard {
  std::string release;
  std::string version;
};

// A guard when `address` (the program's start read it from kCrashDsnVariable) is given
// and not empty; none otherwise.
std::unique_ptr<CrashReportingGuard> init_crash_reporting(std::string_view release,
                                                          std::string_view version,
                                                          std::optional<std::string_view> address);

// Says, once logging is up, that an address was given but nothing will be sent; under
// the program's log target ("orb_daemon", "veltrino_cli").
void crash_reporting_announce(const std::unique_ptr<CrashReportingGuard>& guard,
                              std::string_view target);

}  // namespace orb::runtime
