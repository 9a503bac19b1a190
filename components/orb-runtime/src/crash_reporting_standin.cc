/*
 * Stands in for crash reporting by remembering that it was asked for: a guard exists only when an
 * address was given, and the announcement turns that guard into one logged warning.
 */
#include "orb/runtime/crash_reporting_standin.h"

#include <string>

#include "orb/log/log.h"

namespace orb::runtime {

std::unique_ptr<CrashReportingGuard> init_crash_reporting(std::string_view release,
                                                          std::string_view version,
                                                          std::optional<std::string_view> address) {
  // A missing address and an empty one both mean "not asked for", and the null guard keeps the
  // announcement silent.
  if (!address || address->empty()) return nullptr;
  return std::make_unique<CrashReportingGuard>(
      CrashReportingGuard{std::string(release), std::string(version)});
}

void crash_reporting_announce(const std::unique_ptr<CrashReportingGuard>& guard,
                              std::string_view target) {
  if (!guard) return;
  log::warn(target, "crash reporting is not available in this build; no reports are sent",
            {{"release", guard->release}, {"version", guard->version}});
}

}  // namespace orb::runtime
