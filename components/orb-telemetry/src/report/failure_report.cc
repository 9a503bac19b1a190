/*
 * Turns failures and transfer measurements into events for the report client. A failure passes a
 * series of checks, ending with a rate limit per error code and peer, before its event is built
 * and, if asked, given a log excerpt from the in-memory record buffer. The record and the excerpt
 * lines are scrubbed with the caller's salt. Transfer measurements take a shorter path, without
 * the rate limit or an excerpt.
 */
#include "orb/telemetry/report/failure_report.h"

#include <cmath>
#include <deque>

#include "orb/log/log.h"
#include "orb/proto/error_code.h"
#include "orb/proto/redaction.h"
#include "orb/telemetry/durable_log.h"
#include "orb/telemetry/record_buffer.h"
#include "orb/telemetry/report/report_client.h"
#include "orb/telemetry/report/report_settings.h"
#include "orb/telemetry/report/scrub_hooks.h"

namespace orb::telemetry {
namespace {

constexpr std::string_view kSelectionWords[] = {"discovery", "webrtc", "turn", "transfer"};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Warnings and errors are taken from any target; other levels only when the target contains one of
// the words, matched as a case-sensitive substring, so "net.webrtc.ice" counts.
bool selected(const log::DiagRecord& record) {
  if (ascii_equal_ignoring_case(record.level, "WARN") ||
      ascii_equal_ignoring_case(record.level, "ERROR"))
    return true;
  for (auto word : kSelectionWords)
    if (record.target.find(word) != std::string::npos) return true;
  return false;
}

std::optional<Json> json_object(const std::string& text) {
  // Parsing without exceptions gives a discarded value on bad input, which is turned into nullopt
  // together with JSON that is not an object.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

ReportRateTable::ReportRateTable(std::shared_ptr<const rt::Clock> clock) : clock_(std::move(clock)) {}

// A sliding window for each pair of code and peer. Refused attempts are not recorded, so repeated
// failures do not push back the moment when the next report is let through.
bool ReportRateTable::admit(const std::string& code, const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  auto& sent = sent_[{code, peer}];
  std::erase_if(sent, [&](rt::Clock::time_point at) {
    // The age is cut down to whole seconds, so an entry aged 9.9 seconds counts as 9 and expires
    // only when the full window has passed.
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kReportRateWindow;
  });
  if (sent.size() >= kReportsPerWindow) return false;
  sent.push_back(now);
  return true;
}

ReportRateTable& report_rate_table() {
  static ReportRateTable table(std::make_shared<rt::SteadyClock>());
  return table;
}

// Builds the excerpt from recent selected records, keeping the newest lines within the byte limit;
// this expects the records oldest first. Returns nullopt if nothing was selected, but an empty
// string if the only selected line is too long by itself.
std::optional<std::string> failure_log_excerpt(const std::vector<log::DiagRecord>& records,
                                               std::uint64_t now_ms, std::string_view salt) {
  const std::uint64_t cutoff = now_ms > kExcerptWindowMillis ? now_ms - kExcerptWindowMillis : 0;
  std::deque<std::string> lines;
  std::size_t total = 0;
  bool any = false;
  for (const auto& record : records) {
    if (record.ts_millis < cutoff || !selected(record)) continue;
    any = true;
    // Scrubbing comes before the size is measured, because it can change a line's length.
    lines.push_back(proto::scrub_redact(diag_record_text_line(record), salt));
    total += lines.back().size() + 1;
  }
  if (!any) return std::nullopt;
  // Each line counts one extra byte for its newline. Lines of 40, 50 and 30 bytes total 123; with
  // a limit of 100 the first is dropped, leaving 82, and the joined text is 81 bytes since the
  // last line has no newline.
  while (total > kExcerptMaxBytes && !lines.empty()) {
    total -= lines.front().size() + 1;
    lines.pop_front();
  }
  std::string excerpt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) excerpt += '\n';
    excerpt += lines[i];
  }
  return excerpt;
}

std::optional<std::string> emit_failure_report(const proto::FailureRecord& record,
                                               const proto::Diagnosis& diagnosis,
                                               const FailureReportContext& context) {
  return emit_failure_report_at(record, diagnosis, context, report_rate_table(),
                                log::now_unix_millis());
}

// Takes the rate table and the time as arguments, so that both can be controlled by the caller.
// Returns the event id as text, or nullopt if the report was suppressed or the client gave back a
// nil id.
std::optional<std::string> emit_failure_report_at(const proto::FailureRecord& record,
                                                  const proto::Diagnosis& diagnosis,
                                                  const FailureReportContext& context,
                                                  ReportRateTable& rates, std::uint64_t now_ms) {
  const std::string code(proto::error_code_as_str(record.code));
  if (!diagnosis.report) {
    log::debug(kFailureReportTarget, "report suppressed: diagnosis.report == false",
               {{"code", code}});
    return std::nullopt;
  }
  auto client = report_client_current();
  if (!client) return std::nullopt;
  if (!telemetry_reporting_enabled()) {
    log::debug(kFailureReportTarget, "report suppressed: reporting is off", {{"code", code}});
    return std::nullopt;
  }
  const auto scrubbed_record = proto::failure_record_scrubbed(record, context.salt);
  const auto scrubbed_diagnosis = proto::diagnosis_scrubbed(diagnosis, context.salt);
  const auto peer_param = scrubbed_diagnosis.params.find("peer_name");
  // Failures without a peer name share the "-" entry. The name comes from the scrubbed diagnosis,
  // so the rate table and the debug line below hold only that form.
  const std::string peer =
      peer_param == scrubbed_diagnosis.params.end() ? std::string("-") : peer_param->second;
  // Comes last among the checks because admit() uses up a place in the window, which a report
  // stopped for another reason should not do.
  if (!rates.admit(code, peer)) {
    log::debug(kFailureReportTarget, "report suppressed: rate limit",
               {{"code", code}, {"peer", peer}});
    return std::nullopt;
  }

  ReportEvent event;
  event.message = "failure:" + code;
  event.level = "error";
  // Only the code goes in, so failures with the same code carry the same fingerprint whatever
  // their peer or id.
  event.fingerprint = {code};
  event.tags["platform"] = context.platform;
  event.tags["app_version"] = context.app_version;
  if (record.context.transport) event.tags["transport"] = *record.context.transport;
  event.tags["failure_id"] = proto::uuid_to_string(record.id);
  event.tags["error_code"] = code;
  const std::string blame(proto::blame_as_str(diagnosis.blame));
  event.tags["blame"] = blame;
  event.extra[std::string(kScrubbedByKey)] = std::string(kScrubbedByValue);
  if (auto object = json_object(proto::failure_record_json(scrubbed_record)))
    event.contexts["failure_record"] = std::move(*object);
  Json diagnosis_context = Json::object();
  diagnosis_context["title_key"] = diagnosis.title_key;
  diagnosis_context["body_key"] = diagnosis.body_key;
  if (auto whole = json_object(proto::diagnosis_json(diagnosis)))
    diagnosis_context["actions"] = (*whole)["actions"];
  // Always true here, since a diagnosis with report unset returned at the top.
  diagnosis_context["report"] = true;
  diagnosis_context["blame"] = blame;
  event.contexts["diagnosis"] = std::move(diagnosis_context);

  CaptureOptions options;
  if (context.attach_logs) {
    // The snapshot comes from memory, so the excerpt does not depend on the durable log being open
    // or flushed.
    if (auto excerpt = failure_log_excerpt(diag_record_buffer_snapshot(), now_ms, context.salt))
      options.attachment = ReportAttachment{std::string(kExcerptFileName),
                                            std::string(kExcerptContentType), std::move(*excerpt)};
  }
  const auto id = client->capture(std::move(event), std::move(options));
  if (id.is_nil()) return std::nullopt;
  return report_event_id_text(id);
}

FailureReporter::FailureReporter(std::string platform, std::string app_version, std::string salt)
    : platform_(std::move(platform)), app_version_(std::move(app_version)), salt_(std::move(salt)) {}

// Log excerpts are always requested here; callers that do not want them use emit_failure_report
// with their own context.
std::optional<std::string> FailureReporter::report(const proto::FailureRecord& record,
                                                   const proto::Diagnosis& diagnosis) const {
  return emit_failure_report(record, diagnosis,
                             FailureReportContext{salt_, platform_, app_version_, true});
}

std::shared_ptr<const FailureReporter> failure_reporter_new(std::string_view platform,
                                                            std::string_view app_version,
                                                            std::string_view salt) {
  // The salt is also handed to the scrub hooks, apart from the copy the reporter keeps for its own
  // reports, so creating a reporter has an effect beyond the returned object.
  scrub_salt_set(salt);
  return std::make_shared<const FailureReporter>(std::string(platform), std::string(app_version),
                                                 std::string(salt));
}

// Sends one info event per call and ignores the returned id. Without a current client it does
// nothing, not even the debug line.
void emit_transfer_performance(const TransferPerfReport& report) {
  auto client = report_client_current();
  if (!client) return;
  log::debug(kFailureReportTarget, "transfer performance",
             {{"transport", report.transport},
              {"total_bytes", report.total_bytes},
              {"wall_ms", report.wall_ms},
              {"wall_mbps", report.wall_mbps}});
  ReportEvent event;
  event.message = "transfer_performance:" + report.transport;
  event.level = "info";
  event.fingerprint = {"transfer_performance", report.transport};
  event.tags["transport"] = report.transport;
  if (report.corpus) event.tags["corpus"] = *report.corpus;
  // JSON has no infinity or NaN, so a rate that is not finite, such as one divided by zero time,
  // is sent as null; a missing corpus is null as well.
  event.contexts["transfer_perf"] = Json{
      {"transport", report.transport},
      {"total_bytes", report.total_bytes},
      {"wall_ms", report.wall_ms},
      {"wall_mbps", std::isfinite(report.wall_mbps) ? Json(report.wall_mbps) : Json(nullptr)},
      {"wire_bytes", report.wire_bytes},
      {"corpus", report.corpus ? Json(*report.corpus) : Json(nullptr)}};
  client->capture(std::move(event), CaptureOptions{.no_breadcrumbs = true, .attachment = std::nullopt});
}

}  // namespace orb::telemetry
