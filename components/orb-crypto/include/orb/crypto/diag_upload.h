// The bytes of a diagnostic upload: the report as compact JSON, compressed as one zlib
// stream at level 9 and sealed to the diagnostic service's public key, so that only the
// service can read it. Telemetry calls this again on a shrinking report until the body
// fits its upload budget; each call seals anew with a fresh ephemeral key.
//
// A Report error means the text could not be compressed or no upload key is built
// into this program (then nothing can be uploaded at all); a sealing error passes
// through. Telemetry turns any of them into its own "failed to build diagnostic report".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/crypto/crypto_error.h"
#include "orb/log/diag_record.h"
#include "orb/proto/record_fields.h"

namespace orb::crypto {

struct DiagReportEnvelope {
  std::string report_id;
  std::uint64_t created_at_millis = 0;
  std::string app_version;
  std::string platform;
  std::string os_version;
  std::string device_model;
  std::string locale;
  bool signed_in = false;
  std::uint32_t schema_version = 0;
  std::uint64_t log_span_start_millis = 0;
  std::uint64_t log_span_end_millis = 0;
  std::uint32_t record_count = 0;
  std::uint32_t dropped_records = 0;
  std::optional<std::string> dropped_reason;

  static constexpr auto members() {
    using E = DiagReportEnvelope;
    return std::tuple{proto::field("report_id", &E::report_id),
                      proto::field("created_at_millis", &E::created_at_millis),
                      proto::field("app_version", &E::app_version),
                      proto::field("platform", &E::platform),
                      proto::field("os_version", &E::os_version),
                      proto::field("device_model", &E::device_model),
                      proto::field("locale", &E::locale),
                      proto::field("signed_in", &E::signed_in),
                      proto::field("schema_version", &E::schema_version),
                      proto::field("log_span_start_millis", &E::log_span_start_millis),
                      proto::field("log_span_end_millis", &E::log_span_end_millis),
                      proto::field("record_count", &E::record_count),
                      proto::field("dropped_records", &E::dropped_records),
                      proto::field("dropped_reason", &E::dropped_reason)};
  }
};

// The captured log record, as the logging facility produces it.
using DiagRecord = orb::log::DiagRecord;

struct DiagnosticReport {
  DiagReportEnvelope envelope;
  std::optional<std::string> note;
  std::vector<DiagRecord> records;  // oldest first

  static constexpr auto members() {
    using R = DiagnosticReport;
    return std::tuple{proto::field("envelope", &R::envelope), proto::field("note", &R::note),
                      proto::field("records", &R::records)};
  }
};

// The compact JSON document that is compressed and sealed.
std::string diag_upload_json(const DiagnosticReport& report);

// The body to upload, sealed to the built-in key.
tl::expected<std::vector<std::uint8_t>, CryptoError> diag_upload_body_to_json(
    const DiagnosticReport& report);

// The same, sealed to `recipient_identity_key`.
tl::expected<std::vector<std::uint8_t>, CryptoError> diag_upload_body_for(
    std::span<const std::uint8_t, 32> recipient_identity_key, const DiagnosticReport& report);

// Where a build without a configured key takes one from: 64 hex digits naming the key
// pair of a test's own diagnostic service. A build with a key ignores it, so nobody can
// point a deployed program's reports somewhere else.
inline constexpr std::string_view kDiagUploadTestKeyEnv = "VELTRINO_TEST_DIAG_UPLOAD_KEY";

// The diagnostic service's Ed25519 public key, fixed when the program is configured
// (VELTRINO_DIAG_UPLOAD_KEY, 64 hex digits). A build without one has no key of its own:
// there is no service whose secret key we could name, and a made-up key would seal
// reports that nobody can read or, worse, that whoever made it up can. It then uses
// the test key above when that is set and well formed, and none otherwise.
std::optional<std::array<std::uint8_t, 32>> diag_upload_recipient_key();

}  // namespace orb::crypto
