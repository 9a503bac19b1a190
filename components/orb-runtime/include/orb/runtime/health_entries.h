// The health report of every state snapshot: the watchdog's entries, sorted by name,
// where an entry in a bad state ("stalled", "failed", "unavailable") carries a failure
// record and its diagnosis, plus the uptime since the watchdog was created. A subsystem's
// failure is handed to the failure reporter once per transition into a bad state, however
// many clients poll: the memory of what was reported is shared by all snapshots.
//
// The runtime plugs in its failure recording through HealthReportHooks; nothing here
// needs the runtime object itself. Building the report cannot fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/proto/diagnosis.h"
#include "orb/proto/error_code.h"
#include "orb/proto/failure_record.h"
#include "orb/proto/ipc_records.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

// The failure code of a bad state text: "stalled" subsystem.stalled, "failed"
// subsystem.respawn_exhausted, "unavailable" subsystem.unavailable; nullopt for every
// good state, "restarting" included.
std::optional<proto::ErrorCode> subsystem_failure_code(std::string_view state);

// Fills failure and diagnosis of every entry in a bad state: a record with the state's
// code, `at_ms`, the chain "subsystem '{name}' is {state}" and an empty context, and
// its diagnosis under `context`. Entries in good states are left as they are.
void attach_subsystem_failures(std::vector<proto::SubsystemHealth>& subsystems, std::uint64_t at_ms,
                               const proto::DiagnosisContext& context);

struct SubsystemFailure {
  proto::FailureRecord record;
  proto::Diagnosis diagnosis;
  bool operator==(const SubsystemFailure&) const = default;
};

// The bad state last reported per subsystem name; one per runtime
// (`reported_subsystem_states`), shared by every snapshot request.
class ReportedSubsystemStates {
 public:
  // The state last reported for `name`, if it is remembered.
  std::optional<std::string> reported_state(std::string_view name) const;

 private:
  friend std::vector<SubsystemFailure> subsystem_failures_to_report(
      ReportedSubsystemStates& reported, const std::vector<proto::SubsystemHealth>& subsystems);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> states_;
};

// The failures to hand to the reporter, in list order: an entry in a bad state that was
// not reported in that same state before (it is remembered from now on), when it carries
// both a failure and a diagnosis. An entry in a good state is forgotten, so its next bad
// state is reported again.
std::vector<SubsystemFailure> subsystem_failures_to_report(
    ReportedSubsystemStates& reported, const std::vector<proto::SubsystemHealth>& subsystems);

// What the health step needs from the runtime. Empty hooks are skipped: no
// failure context gives an empty one, no reporter reports nothing.
struct HealthReportHooks {
  // The failure context for a failure that concerns no peer device (the runtime's
  // build_failure_diagnosis without a peer). Called at most once per report.
  std::function<boost::asio::awaitable<proto::DiagnosisContext>()> failure_context;
  // The runtime's report_failure, as an automatic report with no transfer to correlate;
  // it decides itself whether anything is sent.
  std::function<void(const proto::FailureRecord&, const proto::Diagnosis&)> report_failure;
  // Wall-clock ms since 1970 (0 before it), the at_ms of every record.
  std::function<std::uint64_t()> wall_clock_ms;
};

// Whole seconds since the watchdog was created.
std::uint64_t watchdog_uptime_secs(const Watchdog& watchdog);

// The health step of a state snapshot. Records, diagnoses and the failure context are
// built only when some entry is in a bad state; only then is `reported` consulted, so a
// snapshot in which every entry is good leaves it unchanged. memory_rss_bytes is absent.
// `watchdog` and `reported` must outlive the await.
boost::asio::awaitable<proto::HealthReport> build_health_report(const Watchdog& watchdog,
                                                                ReportedSubsystemStates& reported,
                                                                HealthReportHooks hooks);

}  // namespace orb::runtime
