// Failure reports: one recorded failure with its diagnosis sent as one event through the
// process's report client, redacted and marked so, at most three times an hour for one
// code and peer, with the relevant log lines of the last minute attached. And the
// figures of a finished transfer as an informational event without breadcrumbs.
//
// Suppressions leave a DEBUG line under kFailureReportTarget and return nothing; without
// a bound client nothing happens at all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/log/diag_record.h"
#include "orb/proto/failure_record.h"
#include "orb/rt/clock.h"

namespace orb::telemetry {

inline constexpr std::string_view kFailureReportTarget = "orb_telemetry::report";
inline constexpr std::string_view kScrubbedByValue = "orb_proto::scrub_record";
inline constexpr std::string_view kExcerptFileName = "diagnostic-log.txt";
inline constexpr std::string_view kExcerptContentType = "text/plain; charset=utf-8";
inline constexpr std::uint64_t kExcerptWindowMillis = 60'000;
inline constexpr std::size_t kExcerptMaxBytes = 65'536;
inline constexpr std::size_t kReportsPerWindow = 3;
inline constexpr std::chrono::seconds kReportRateWindow{3600};

// Reports sent per (code, peer) in the last hour, on a monotonic clock of its own.
class ReportRateTable {
 public:
  explicit ReportRateTable(std::shared_ptr<const rt::Clock> clock);
  // Whether one more may go now; counts it when so.
  bool admit(const std::string& code, const std::string& peer);

 private:
  std::shared_ptr<const rt::Clock> clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<rt::Clock::time_point>> sent_;
};

// The process's table, on the steady clock.
ReportRateTable& report_rate_table();

// The excerpt of `records` (oldest first) for a report made at `now_ms`: WARN and ERROR
// lines and those of targets with "discovery", "webrtc", "turn" or "transfer" from the
// last minute, redacted, oldest dropped first past 65,536 bytes. None when no record
// qualifies; empty text when one line alone is too long.
std::optional<std::string> failure_log_excerpt(const std::vector<log::DiagRecord>& records,
                                               std::uint64_t now_ms, std::string_view salt);

struct FailureReportContext {
  std::string salt;
  std::string platform;
  std::string app_version;
  bool attach_logs = true;
};

// The sent event's id as 32 lower-case hexadecimal digits, or none.
std::optional<std::string> emit_failure_report(const proto::FailureRecord& record,
                                               const proto::Diagnosis& diagnosis,
                                               const FailureReportContext& context);
// The same with the table and the wall clock's reading given.
std::optional<std::string> emit_failure_report_at(const proto::FailureRecord& record,
                                                  const proto::Diagnosis& diagnosis,
                                                  const FailureReportContext& context,
                                                  ReportRateTable& rates, std::uint64_t now_ms);

class FailureReporter {
 public:
  FailureReporter(std::string platform, std::string app_version, std::string salt);
  std::optional<std::string> report(const proto::FailureRecord& record,
                                    const proto::Diagnosis& diagnosis) const;

 private:
  std::string platform_;
  std::string app_version_;
  std::string salt_;
};

// Sets the scrub salt (first value wins) and keeps a copy of its own.
std::shared_ptr<const FailureReporter> failure_reporter_new(std::string_view platform,
                                                            std::string_view app_version,
                                                            std::string_view salt);

struct TransferPerfReport {
  std::string transport;
  std::optional<std::string> corpus;
  std::uint64_t total_bytes = 0;
  std::uint64_t wall_ms = 0;
  double wall_mbps = 0;
  std::uint64_t wire_bytes = 0;
};

void emit_transfer_performance(const TransferPerfReport& report);

}  // namespace orb::telemetry
