// The diagnostic report a user sends on request: the records of the last 24 hours from
// the log folder and from the record buffer, each once and in time order, under a short
// envelope and the user's note, sealed so that only the diagnostic service can read the
// records, and uploaded through the account service without a session. The caller gets
// the report's own id to quote; the service's id is not used.
//
// A Build error means nothing left the machine (no upload key in this program, or the
// report could not be compressed or sealed); an Upload error carries the account
// client's text. Either way nothing is kept: the next request builds a new report.
//
// Building waits for the log writer and reads files, so it blocks: diag_report_send
// does that part on the account client's blocking pool, never on the caller's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/account/account_client.h"
#include "orb/crypto/diag_upload.h"
#include "orb/log/diag_record.h"

namespace orb::telemetry {

using DiagReportMeta = crypto::DiagReportEnvelope;
using DiagReport = crypto::DiagnosticReport;

inline constexpr std::string_view kDiagReportTarget = "diag_report";
inline constexpr std::uint64_t kDiagReportWindowMillis = 86'400'000;
inline constexpr std::size_t kDiagUploadBudget = 14'680'064;
inline constexpr std::string_view kDroppedWriterBackpressure = "writer_backpressure";
inline constexpr std::string_view kDroppedUploadBudget = "upload_budget";
inline constexpr std::string_view kDiagAppVersion = "0.1.5";
inline constexpr std::string_view kDiagPlatform = "linux";
inline constexpr std::uint32_t kDiagSchemaVersion = 2;

struct DiagError {
  enum class Kind : std::uint8_t { Build, Upload };
  Kind kind = Kind::Build;
  std::string text;

  static DiagError build(std::string text) { return {Kind::Build, std::move(text)}; }
  static DiagError upload(std::string text) { return {Kind::Upload, std::move(text)}; }
  // "failed to build diagnostic report: {text}", "failed to upload diagnostic report: {text}".
  std::string display() const;
  bool operator==(const DiagError&) const = default;
};

// What only the caller knows: whether the service holds an account session, the
// "locale" setting ("en" when unset) and the device model (the host name).
struct DiagReportFacts {
  bool signed_in = false;
  std::string locale = "en";
  std::string device_model;
};

// Where the records and the times come from; the program's log store, record buffer
// and clocks unless a test says otherwise.
struct DiagReportSources {
  std::function<std::uint64_t()> wall_millis;
  std::function<void()> flush;
  std::function<std::vector<log::DiagRecord>(std::uint64_t since_ms)> read_files;
  std::function<std::vector<log::DiagRecord>()> buffer;
  std::function<std::uint64_t()> dropped;

  static DiagReportSources program();
};

// Turns the finished report into the bytes to upload.
using DiagSeal = std::function<tl::expected<std::vector<std::uint8_t>, crypto::CryptoError>(
    const DiagReport& report)>;

// The host name the system reports, invalid UTF-8 replaced; "" when it has none.
std::string diag_host_name();
// "linux " and the machine `uname` reports ("linux x86_64").
std::string diag_os_version();

// A fresh envelope: a new id (32 lower-case hex digits), the time, this program's
// version and platform, the facts; spans and counts 0, no reason.
DiagReportMeta diag_report_new_meta(const DiagReportFacts& facts, std::uint64_t now_millis);

// Flushes the log writer, then the files' records of the window, the buffer's and
// `extra`, each once (ts_millis, mono_micros, target and message decide; the first copy
// stays), ordered by (ts_millis, mono_micros), stable.
std::vector<log::DiagRecord> diag_report_build(std::vector<log::DiagRecord> extra,
                                               const DiagReportSources& sources);

// Spans and record count from the records; the dropped count and reason as given.
void diag_report_finish_meta(DiagReport& report, std::uint32_t dropped,
                             std::optional<std::string> reason);

// Seals the report; while the sealed bytes are over `budget`, drops the oldest quarter
// of the records (at least one) and seals again. With no records left it gives the
// bytes however large. Each pass logs a WARN and counts the drop in the envelope.
tl::expected<std::vector<std::uint8_t>, DiagError> upload_diag_report(
    DiagReport& report, std::size_t budget, const DiagSeal& seal = crypto::diag_upload_body_to_json);

// The envelope's compact JSON text, members in their order.
std::string diag_report_meta_to_json(const DiagReportMeta& meta);

// A report ready to go: its envelope as sent and the sealed records.
struct SealedDiagReport {
  DiagReportMeta meta;
  std::string envelope_json;
  std::vector<std::uint8_t> sealed;
};

// Everything before the upload, on the calling thread (it blocks).
tl::expected<SealedDiagReport, DiagError> diag_report_seal(
    const DiagReportFacts& facts, std::optional<std::string> note,
    std::vector<log::DiagRecord> extra, const DiagReportSources& sources,
    std::size_t budget = kDiagUploadBudget, const DiagSeal& seal = crypto::diag_upload_body_to_json);

// One whole request: sealed on the client's blocking pool, uploaded, logged ("diagnostic
// report uploaded"); the report's id.
boost::asio::awaitable<tl::expected<std::string, DiagError>> diag_report_send(
    account::AccountClient client, DiagReportFacts facts, std::optional<std::string> note,
    std::vector<log::DiagRecord> extra, DiagReportSources sources = DiagReportSources::program());

}  // namespace orb::telemetry
