// The report's steps: envelope, records from the store and the buffer, the fit to the
// upload budget, the seal, and the upload on the account client.
#include "orb/telemetry/diag_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>

#include "orb/log/log.h"
#include "orb/proto/record_encode.h"
#include "orb/proto/utf8.h"
#include "orb/proto/uuid.h"
#include "orb/rt/blocking.h"
#include "orb/telemetry/durable_log.h"
#include "orb/telemetry/record_buffer.h"

namespace orb::telemetry {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Counts in the envelope have 32 bits; a larger one stops at 4294967295 instead of wrapping round
// to a small number.
std::uint32_t capped(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::min(count, kMaxCount));
}

std::string report_id_text() {
  std::string id = proto::uuid_to_string(proto::uuid_new_v4());
  std::erase(id, '-');
  return id;
}

// Takes the first and last record as the span, so the records must be in time order. It must run
// again whenever records are removed; an empty report gets 0 for both ends.
void set_spans(DiagReport& report) {
  auto& meta = report.envelope;
  meta.log_span_start_millis = report.records.empty() ? 0 : report.records.front().ts_millis;
  meta.log_span_end_millis = report.records.empty() ? 0 : report.records.back().ts_millis;
  meta.record_count = capped(report.records.size());
}

// Only the two times, the target and the message are compared; a difference elsewhere does not
// make two records distinct.
bool same_event(const log::DiagRecord& a, const log::DiagRecord& b) {
  return a.ts_millis == b.ts_millis && a.mono_micros == b.mono_micros && a.target == b.target &&
         a.message == b.message;
}

// A report error is the report's own complaint (no key, no compression) and reads bare;
// the sealed box's errors keep their kind's prefix.
std::string seal_error_text(const crypto::CryptoError& error) {
  return error.kind() == crypto::CryptoError::Kind::Report ? error.text() : error.display();
}

}  // namespace

std::string DiagError::display() const {
  return (kind == Kind::Build ? "failed to build diagnostic report: "
                              : "failed to upload diagnostic report: ") +
         text;
}

DiagReportSources DiagReportSources::program() {
  return {log::now_unix_millis, durable_log_flush, read_durable_logs, diag_record_buffer_snapshot,
          durable_log_dropped_count};
}

std::string diag_host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // Passing one byte less than the array keeps its last byte zero, so a name that was cut still
  // ends.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return proto::utf8_lossy(name.data());
}

std::string diag_os_version() {
  struct utsname system{};
  if (::uname(&system) != 0) return "linux";
  return std::string("linux ") + proto::utf8_lossy(system.machine);
}

// Fills what is known before the records are read. The span and the counts follow in
// diag_report_finish_meta.
DiagReportMeta diag_report_new_meta(const DiagReportFacts& facts, std::uint64_t now_millis) {
  DiagReportMeta meta;
  meta.report_id = report_id_text();
  meta.created_at_millis = now_millis;
  meta.app_version = std::string(kDiagAppVersion);
  meta.platform = std::string(kDiagPlatform);
  meta.os_version = diag_os_version();
  meta.device_model = facts.device_model;
  meta.locale = facts.locale;
  meta.signed_in = facts.signed_in;
  meta.schema_version = kDiagSchemaVersion;
  return meta;
}

std::vector<log::DiagRecord> diag_report_build(std::vector<log::DiagRecord> extra,
                                               const DiagReportSources& sources) {
  // Flushing first lets records still on their way to the files be found by read_files below.
  sources.flush();
  const std::uint64_t now = sources.wall_millis();
  // The subtraction is guarded because the times are unsigned: a clock near zero would otherwise
  // give a huge start time and shut out the records.
  const std::uint64_t since = now > kDiagReportWindowMillis ? now - kDiagReportWindowMillis : 0;
  std::vector<log::DiagRecord> records = sources.read_files(since);
  auto buffered = sources.buffer();
  // The order of joining matters: files, then buffer, then extra. The stable sort keeps it among
  // equal times, so the file's copy is the one that survives.
  records.insert(records.end(), std::make_move_iterator(buffered.begin()),
                 std::make_move_iterator(buffered.end()));
  records.insert(records.end(), std::make_move_iterator(extra.begin()),
                 std::make_move_iterator(extra.end()));

  // Duplicates share their times, so after a stable sort they sit in one run of equal
  // times, first occurrence first: keeping the first of each in its run keeps the file's.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::pair(a.ts_millis, a.mono_micros) < std::pair(b.ts_millis, b.mono_micros);
  });
  // records[0, kept) is the finished part and run_start is where its current run of equal times
  // begins. With A, A, B at one time and C later, the second A is skipped, B moves to slot 1, and
  // C starts a new run at slot 2.
  std::size_t kept = 0;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (kept > 0 && (records[kept - 1].ts_millis != records[i].ts_millis ||
                     records[kept - 1].mono_micros != records[i].mono_micros)) {
      run_start = kept;
    }
    const bool seen = std::any_of(records.begin() + static_cast<std::ptrdiff_t>(run_start),
                                  records.begin() + static_cast<std::ptrdiff_t>(kept),
                                  [&](const auto& earlier) { return same_event(earlier, records[i]); });
    if (seen) continue;
    // Skips moving a record onto itself, which could empty its strings.
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.resize(kept);
  return records;
}

void diag_report_finish_meta(DiagReport& report, std::uint32_t dropped,
                             std::optional<std::string> reason) {
  set_spans(report);
  report.envelope.dropped_records = dropped;
  report.envelope.dropped_reason = std::move(reason);
}

// Seals the report and shrinks it until the result fits the budget; it sends nothing itself. The
// report is changed in place, so its envelope is final only after this returns.
tl::expected<std::vector<std::uint8_t>, DiagError> upload_diag_report(DiagReport& report,
                                                                      std::size_t budget,
                                                                      const DiagSeal& seal) {
  for (;;) {
    auto sealed = seal(report);
    if (!sealed) return tl::unexpected(DiagError::build(seal_error_text(sealed.error())));
    // With no records left the result is returned even when it is over the budget, which also ends
    // the loop.
    if (sealed->size() <= budget || report.records.empty()) return std::move(*sealed);

    // Drops the oldest quarter, but at least one so that each round makes progress: 10 records
    // become 8, then 6, then 5.
    const std::size_t k = std::max<std::size_t>(report.records.size() / 4, 1);
    report.records.erase(report.records.begin(),
                         report.records.begin() + static_cast<std::ptrdiff_t>(k));
    auto& meta = report.envelope;
    // Adds in 64 bits before capping, and builds on what the writer had already dropped.
    meta.dropped_records = capped(std::uint64_t{meta.dropped_records} + capped(k));
    set_spans(report);
    // Replaces an earlier reason, while the count above still includes the records lost for that
    // reason.
    meta.dropped_reason = std::string(kDroppedUploadBudget);
    log::warn(kLogTarget, "diagnostic report too large to upload; dropping the oldest records",
              {{"dropped", k}, {"remaining", report.records.size()}});
  }
}

std::string diag_report_meta_to_json(const DiagReportMeta& meta) {
  return proto::encode_to_string(meta);
}

tl::expected<SealedDiagReport, DiagError> diag_report_seal(const DiagReportFacts& facts,
                                                           std::optional<std::string> note,
                                                           std::vector<log::DiagRecord> extra,
                                                           const DiagReportSources& sources,
                                                           std::size_t budget,
                                                           const DiagSeal& seal) {
  DiagReport report;
  report.envelope = diag_report_new_meta(facts, sources.wall_millis());
  report.records = diag_report_build(std::move(extra), sources);
  report.note = std::move(note);
  const std::uint32_t dropped = capped(sources.dropped());
  std::optional<std::string> reason;
  if (dropped > 0) reason = std::string(kDroppedWriterBackpressure);
  diag_report_finish_meta(report, dropped, std::move(reason));
  auto sealed = upload_diag_report(report, budget, seal);
  if (!sealed) return tl::unexpected(std::move(sealed.error()));
  // Encoded only after upload_diag_report, which may have changed the counts and the span, and
  // before the envelope is moved away in the next statement.
  std::string envelope = diag_report_meta_to_json(report.envelope);
  return SealedDiagReport{std::move(report.envelope), std::move(envelope), std::move(*sealed)};
}

// The arguments are taken by value so that the coroutine owns them across its suspensions.
// Failures before the upload come back as build errors, and a failed upload as an upload error.
boost::asio::awaitable<tl::expected<std::string, DiagError>> diag_report_send(
    account::AccountClient client, DiagReportFacts facts, std::optional<std::string> note,
    std::vector<log::DiagRecord> extra, DiagReportSources sources) {
  // Mutable, because the captured note and records are moved on into diag_report_seal; the job can
  // therefore run only once.
  auto job = [facts = std::move(facts), note = std::move(note), extra = std::move(extra),
              sources = std::move(sources)]() mutable {
    return diag_report_seal(facts, std::move(note), std::move(extra), sources);
  };
  auto pool_failed = [](const rt::BlockingError& error) { return DiagError::build(error.display()); };
  // Reading the files and sealing go to the blocking pool, so that they do not hold up the
  // executor this coroutine runs on.
  auto sealed = co_await rt::run_blocking(*client.blocking_pool(), std::move(job), pool_failed);
  if (!sealed) co_return tl::unexpected(std::move(sealed.error()));

  auto answer = co_await account::account_upload_diag(client, sealed->envelope_json,
                                                      std::move(sealed->sealed));
  if (!answer) co_return tl::unexpected(DiagError::upload(answer.error().display()));
  // Still valid after the upload, because only the sealed bytes were moved out.
  const auto& meta = sealed->meta;
  log::info(kDiagReportTarget, "diagnostic report uploaded",
            {{"report_id", meta.report_id},
             {"records", meta.record_count},
             {"dropped", meta.dropped_records}});
  co_return meta.report_id;
}

}  // namespace orb::telemetry
