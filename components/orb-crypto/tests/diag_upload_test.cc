// The upload document's exact text and a recipient's open, inflate and parse of it.
#include "orb/crypto/diag_upload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/diag_upload_opener.h"
#include "support/scoped_env.h"
#include "test_bytes.h"

namespace orb::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

DiagnosticReport sample_report() {
  DiagnosticReport report;
  report.envelope = {.report_id = "r-1",
                     .created_at_millis = 1700000000123,
                     .app_version = "0.1.0",
                     .platform = "linux x86_64",
                     .os_version = "Debian 12",
                     .device_model = "desk",
                     .locale = "de-DE",
                     .signed_in = true,
                     .schema_version = 3,
                     .log_span_start_millis = 10,
                     .log_span_end_millis = 20,
                     .record_count = 2,
                     .dropped_records = 4294967295u,
                     .dropped_reason = "upload_budget"};
  report.note = "it \"hangs\" \\ at\nstart — grüße";
  report.records = {
      {.ts_millis = 10,
       .mono_micros = 5,
       .level = "INFO",
       .target = "orb_daemon::start",
       .message = "ready",
       .fields = {{"a", "1"}, {"a", "2"}},
       .source = "daemon"},
      {.ts_millis = 20,
       .mono_micros = 18446744073709551615u,
       .level = "WARN",
       .target = "t",
       .message = "tab\there",
       .fields = {},
       .source = "cli"},
  };
  return report;
}

std::size_t compressed_length(const std::string& text) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  Bytes out(length);
  compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 9);
  return length;
}

TEST(DiagUpload, DocumentIsCompactWithEveryMemberInOrder) {
  EXPECT_EQ(
      diag_upload_json(sample_report()),
      R"({"envelope":{"report_id":"r-1","created_at_millis":1700000000123,"app_version":"0.1.0",)"
      R"("platform":"linux x86_64","os_version":"Debian 12","device_model":"desk","locale":"de-DE",)"
      R"("signed_in":true,"schema_version":3,"log_span_start_millis":10,"log_span_end_millis":20,)"
      R"("record_count":2,"dropped_records":4294967295,"dropped_reason":"upload_budget"},)"
      R"("note":"it \"hangs\" \\ at\nstart — grüße","records":[)"
      R"({"ts_millis":10,"mono_micros":5,"level":"INFO","target":"orb_daemon::start",)"
      R"("message":"ready","fields":[["a","1"],["a","2"]],"source":"daemon"},)"
      R"({"ts_millis":20,"mono_micros":18446744073709551615,"level":"WARN","target":"t",)"
      R"("message":"tab\there","fields":[],"source":"cli"}]})");
}

TEST(DiagUpload, AbsentValuesAreNull) {
  DiagnosticReport report;
  EXPECT_EQ(diag_upload_json(report),
            R"({"envelope":{"report_id":"","created_at_millis":0,"app_version":"","platform":"",)"
            R"("os_version":"","device_model":"","locale":"","signed_in":false,"schema_version":0,)"
            R"("log_span_start_millis":0,"log_span_end_millis":0,"record_count":0,)"
            R"("dropped_records":0,"dropped_reason":null},"note":null,"records":[]})");
}

TEST(DiagUpload, TheRecipientGetsTheDocumentBack) {
  const auto recipient = test::random_signing_keys();
  const DiagnosticReport report = sample_report();
  const std::string json = diag_upload_json(report);

  const auto first = diag_upload_body_for(recipient.public_key, report);
  const auto second = diag_upload_body_for(recipient.public_key, report);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->size(), compressed_length(json) + 48);

  for (const auto* body : {&*first, &*second}) {
    const auto compressed = orb::test::sealed_box_open(recipient.secret_key, *body);
    ASSERT_TRUE(compressed);
    ASSERT_GE(compressed->size(), 2u);
    EXPECT_EQ((*compressed)[0], 0x78);  // zlib header: deflate, 32 KiB window
    EXPECT_EQ((*compressed)[1], 0xda);  // … at the highest level
    const auto inflated = orb::test::inflate_all(*compressed);
    ASSERT_TRUE(inflated);
    const std::string& text = *inflated;
    EXPECT_EQ(text, json);
    const auto parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(parsed["note"], *report.note);
    EXPECT_EQ(parsed["records"][0]["fields"], nlohmann::ordered_json::parse(R"([["a","1"],["a","2"]])"));
  }
}

TEST(DiagUpload, SealingErrorsPassThrough) {
  const auto body = diag_upload_body_for(
      test::array_from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000"),
      sample_report());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), CryptoError::Kind::KeyExchange);
}

TEST(DiagUpload, BuiltInKeyIsAConfiguredDeploymentConstant) {
  const auto body = diag_upload_body_to_json(sample_report());
  if (diag_upload_recipient_key()) {
    EXPECT_TRUE(body) << body.error().display();
  } else {
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().display(),
              "diagnostic report error: no diagnostic upload key is built into this program");
  }
}

using orb::test::ScopedEnv;

TEST(DiagUpload, ABuildWithoutAKeyTakesAWellFormedTestKeyAndABuildWithOneIgnoresIt) {
  const std::string env(kDiagUploadTestKeyEnv);
  const auto built_in = [&] {
    ScopedEnv unset(env, nullptr);
    return diag_upload_recipient_key();
  }();
  const std::string hex = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  const auto named = test::array_from_hex<32>(hex);
  struct Case {
    const char* value;
    bool taken;
  };
  for (const auto& c : {Case{hex.c_str(), true},
                        Case{"3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C", true},
                        Case{"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660", false},
                        Case{"zz4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", false},
                        Case{"", false}}) {
    ScopedEnv set(env, c.value);
    const auto key = diag_upload_recipient_key();
    if (built_in) {
      EXPECT_EQ(key, built_in) << c.value;
    } else if (c.taken) {
      EXPECT_EQ(key, std::optional(named)) << c.value;
    } else {
      EXPECT_EQ(key, std::nullopt) << c.value;
    }
  }
}

}  // namespace
}  // namespace orb::crypto
