// The health step and the once-per-transition filter of subsystem failures.
#include "orb/runtime/health_entries.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "orb/log/log.h"

namespace orb::runtime {

// Builds the health report and picks out subsystem failures that are worth reporting.
// build_health_report takes the watchdog's snapshot and, if some state maps to an error code here,
// attaches a record and diagnosis to those entries, then filters them through
// ReportedSubsystemStates before calling the report hook. That object outlives a single report and
// remembers the last state passed on per subsystem, guarded by its mutex. A state without a code
// counts as no failure.
std::optional<proto::ErrorCode> subsystem_failure_code(std::string_view state) {
  if (state == "stalled") return proto::ErrorCode::SubsystemStalled;
  if (state == "failed") return proto::ErrorCode::SubsystemRespawnExhausted;
  if (state == "unavailable") return proto::ErrorCode::SubsystemUnavailable;
  return std::nullopt;
}

// Entries in a failure state get a cause such as "subsystem 'discovery_forwarder' is stalled"; the
// others are left untouched. They share one timestamp and one context, so a single report is
// consistent in itself.
void attach_subsystem_failures(std::vector<proto::SubsystemHealth>& subsystems, std::uint64_t at_ms,
                               const proto::DiagnosisContext& context) {
  for (proto::SubsystemHealth& entry : subsystems) {
    const std::optional<proto::ErrorCode> code = subsystem_failure_code(entry.state);
    if (!code) continue;
    std::string cause = "subsystem '";
    cause += entry.name;
    cause += "' is ";
    cause += entry.state;
    proto::FailureRecord record = proto::failure_record_new(*code, at_ms, {std::move(cause)}, {});
    // The diagnosis reads the record, so it must come before the record is moved into the entry.
    entry.diagnosis = proto::diagnose_failure(record, context);
    entry.failure = std::move(record);
  }
}

std::optional<std::string> ReportedSubsystemStates::reported_state(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto position = states_.find(name);
  if (position == states_.end()) return std::nullopt;
  return position->second;
}

// Returns a failure when its state differs from the one remembered for that name. If three calls
// see stalled, stalled and failed, the first and third return it. The lock covers the whole pass,
// so concurrent callers cannot both claim the same change.
std::vector<SubsystemFailure> subsystem_failures_to_report(
    ReportedSubsystemStates& reported, const std::vector<proto::SubsystemHealth>& subsystems) {
  std::vector<SubsystemFailure> failures;
  std::lock_guard lock(reported.mutex_);
  for (const proto::SubsystemHealth& entry : subsystems) {
    if (!subsystem_failure_code(entry.state)) {
      const auto position = reported.states_.find(entry.name);
      if (position != reported.states_.end()) reported.states_.erase(position);
      continue;
    }
    auto [position, inserted] = reported.states_.try_emplace(entry.name, entry.state);
    if (!inserted) {
      if (position->second == entry.state) continue;
      position->second = entry.state;
    }
    // The state is already remembered at this point, so attach_subsystem_failures must have run
    // first; an entry without record and diagnosis would use up its change unreported.
    if (entry.failure && entry.diagnosis) failures.push_back({*entry.failure, *entry.diagnosis});
  }
  return failures;
}

std::uint64_t watchdog_uptime_secs(const Watchdog& watchdog) {
  const rt::Clock::duration elapsed = watchdog.clock()->now() - watchdog.start_instant();
  // A negative count would turn into a huge number in the unsigned cast. Fractions are dropped, so
  // 1999 ms gives 1.
  if (elapsed <= rt::Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

boost::asio::awaitable<proto::HealthReport> build_health_report(const Watchdog& watchdog,
                                                                ReportedSubsystemStates& reported,
                                                                HealthReportHooks hooks) {
  proto::HealthReport report;
  report.subsystems = watchdog_health_snapshot(watchdog);
  const bool any_bad = std::any_of(report.subsystems.begin(), report.subsystems.end(),
                                   [](const proto::SubsystemHealth& entry) {
                                     return subsystem_failure_code(entry.state).has_value();
                                   });
  if (any_bad) {
    const std::uint64_t at_ms =
        hooks.wall_clock_ms ? hooks.wall_clock_ms() : log::now_unix_millis();
    proto::DiagnosisContext context;
    // The context is gathered only when something is wrong, and without the hook the diagnosis
    // works from a default one.
    if (hooks.failure_context) context = co_await hooks.failure_context();
    attach_subsystem_failures(report.subsystems, at_ms, context);
    const std::vector<SubsystemFailure> failures =
        subsystem_failures_to_report(reported, report.subsystems);
    if (hooks.report_failure) {
      for (const SubsystemFailure& failure : failures) {
        hooks.report_failure(failure.record, failure.diagnosis);
      }
    }
  }
  report.uptime_secs = watchdog_uptime_secs(watchdog);
  co_return report;
}

}  // namespace orb::runtime
