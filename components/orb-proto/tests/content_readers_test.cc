// Record and member rules on buffered values: defaults, optional members,
// array forms and their length texts, integer widths, maps and enumerations.
#include "orb/proto/content_readers.h"

#include <gtest/gtest.h>

#include "orb/proto/ipc_records.h"
#include "orb/proto/json_reader.h"

namespace orb::proto {
namespace {

// Spliced into the JSON literals by ending the raw string, adding A and opening the next. It has
// to stay above kDeviceArray4, which reads it during static initialisation, in order of
// definition.
const std::string A = "6f1c9a52-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

// Parses the text, reads it into a value-initialised T and reduces the result to one string, so
// tables compare success and failure alike. Text that fails to parse gets its own prefix, which
// keeps a typo in a case from passing for a reader's refusal.
template <class T>
std::string outcome(const std::string& json) {
  auto value = parse_buffered(json);
  if (!value) return "bad test input: " + value.error().display();
  T out{};
  if (auto failure = content_read(*value, out)) return failure->display();
  return "ok";
}

// The extra text goes after the last member and before the closing brace, so it has to bring its
// own leading comma.
std::string device(const std::string& extra = "") {
  return R"({"id":")" + A + R"(","display_name":"d","public_key":"k","addresses":[])" + extra + "}";
}
const std::string kDeviceArray4 = "[\"" + A + R"(","d","k",[])" + "]";

// Joins the first entries of a seventeen-entry list: sixteen snapshot members in order and one
// surplus 0. The argument must not exceed 17.
std::string snapshot_array(int elements) {
  const std::string members[] = {"1", "2", R"({"uptime_secs":1,"subsystems":[]})", R"("online")",
                                 R"("everyone")", "null", "false", "\"" + A + "\"", R"("me")",
                                 "null", R"({"signed_in":false})", "[]", "[]", "[]", "[]",
                                 R"("not announced")", "0"};
  std::string out = "[";
  for (int i = 0; i < elements; ++i) out += (i ? "," : "") + members[i];
  return out + "]";
}

TEST(ContentReaders, RecordRules) {
  // Four elements are the shortest array accepted and nine the longest; the errors for too few and
  // too many word the expected length differently. A member that may be absent does not thereby
  // accept null: source and paired reject it, platform takes it.
  const std::pair<std::string, std::string> devices[] = {
      {device(), "ok"},
      {kDeviceArray4, "ok"},
      {"[\"" + A + R"(","d","k"])", "invalid length 3, expected struct IpcDevice with 9 elements"},
      {"[\"" + A + R"(","d","k",[],"local",false,null,null,false,1])",
       "invalid length 10, expected 9 elements in sequence"},
      {R"({"id":")" + A + R"(","public_key":"k"})", "missing field `display_name`"},
      {device(R"(,"source":null)"), "invalid type: null, expected a string"},
      {device(R"(,"paired":null)"), "invalid type: null, expected a boolean"},
      {device(R"(,"platform":null)"), "ok"},
      {R"({"id":")" + A + R"(","display_name":"d","public_key":"k","addresses":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct IpcDevice"},
  };
  for (const auto& [json, expected] : devices) EXPECT_EQ(outcome<IpcDevice>(json), expected) << json;

  // The reported length is the position of the first missing element without a default, which can
  // differ from the number given. Twelve elements fill positions 0 to 11; 12 and 13 fall back to
  // defaults, 14 cannot, so the error says 14. Fifteen elements lack only position 15, which may
  // be absent.
  const std::pair<std::string, std::string> snapshots[] = {
      // An earlier service's snapshot ends before announce_failure.
      {snapshot_array(15), "ok"},
      {snapshot_array(16), "ok"},
      {snapshot_array(0), "invalid length 0, expected struct StateSnapshot with 16 elements"},
      {snapshot_array(11), "invalid length 11, expected struct StateSnapshot with 16 elements"},
      {snapshot_array(12), "invalid length 14, expected struct StateSnapshot with 16 elements"},
      {snapshot_array(14), "invalid length 14, expected struct StateSnapshot with 16 elements"},
      {snapshot_array(17), "invalid length 17, expected 16 elements in sequence"},
      {"5", "invalid type: integer `5`, expected struct StateSnapshot"},
  };
  for (const auto& [json, expected] : snapshots) {
    EXPECT_EQ(outcome<StateSnapshot>(json), expected) << json;
  }

  // 4294967296 is 2 to the power 32, one more than a u32 holds. Numbers out of range are an
  // invalid value, while 1.0 is an invalid type although it is whole. The last case lacks both
  // name and restarts, and the error reports the first of them.
  const std::pair<std::string, std::string> health[] = {
      {R"(["ble","healthy",1,0])", "ok"},
      {R"(["ble","healthy",1])", "invalid length 3, expected struct SubsystemHealth with 6 elements"},
      {R"(["ble","healthy",1,0,null,null,1])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"name":"ble","state":"x","last_beat_age_ms":1,"restarts":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"ble","state":"x","last_beat_age_ms":-1,"restarts":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"ble","state":"x","last_beat_age_ms":1,"restarts":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"ble","state":"x","last_beat_age_ms":1,"restarts":0,"failure":"x"})",
       "invalid type: string \"x\", expected struct FailureRecord"},
      {R"({"state":"x","last_beat_age_ms":1})", "missing field `name`"},
  };
  for (const auto& [json, expected] : health) {
    EXPECT_EQ(outcome<SubsystemHealth>(json), expected) << json;
  }

  // Every member may be left out in both forms, yet subsystems still refuses null. A repeated key
  // fails even when its first value was null. An enumeration may also be a map with one key, whose
  // value must stand for nothing: {} passes, 1 does not.
  const std::pair<std::string, std::string> contexts[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"(["send",null,1,"handshake","online",[]])", "ok"},
      {R"([null,null,null,null,null,[],1])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"subsystems":null})", "invalid type: null, expected a sequence"},
      {R"({"direction":null,"direction":"send"})", "duplicate field `direction`"},
      {R"({"direction":{"send":{}}})", "ok"},
      {R"({"direction":{"send":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"direction":{"send":null,"receive":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"bytes_at_failure":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [json, expected] : contexts) {
    EXPECT_EQ(outcome<FailureContext>(json), expected) << json;
  }
}

TEST(ContentReaders, PairedDeviceAuthAndDiagnosis) {
  const std::string paired = R"({"device_id":")" + A + R"(","public_key":"k","display_name":"",)";
  // paired_at is signed, so -5 passes, and 9223372036854775808 is 2 to the power 63, one past the
  // largest i64. A quoted 5 is not converted to a number.
  const std::pair<std::string, std::string> cases[] = {
      {paired + R"("paired_at":-5,"auto_accept":true})", "ok"},
      {paired + R"("paired_at":9223372036854775808,"auto_accept":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {paired + R"("paired_at":"5","auto_accept":true})", "invalid type: string \"5\", expected i64"},
      {paired + R"("paired_at":1})", "missing field `auto_accept`"},
      {"[\"" + A + R"(","k","",null,null])",
       "invalid length 5, expected struct IpcPairedDevice with 7 elements"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(outcome<IpcPairedDevice>(json), expected) << json;
  }
  // In array form these nullable elements still have to be written: one element fails at position
  // 1, although null is accepted there.
  EXPECT_EQ(outcome<AuthSnapshot>("[false]"),
            "invalid length 1, expected struct AuthSnapshot with 3 elements");
  EXPECT_EQ(outcome<AuthSnapshot>("[false,null,null]"), "ok");

  const std::string diagnosis = R"({"title_key":"t","body_key":"b","actions":[],"blame":"bug","report":false,)";
  EXPECT_EQ(outcome<Diagnosis>(diagnosis + R"("params":[]})"),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(outcome<Diagnosis>(diagnosis + R"("params":{"x":true}})"),
            "invalid type: boolean `true`, expected a string");
  // Repeated keys inside params raise no error, unlike repeated record members; the later value
  // replaces the earlier, so b ends as 3.
  auto value = parse_buffered(diagnosis + R"("params":{"b":"2","a":"1","b":"3"}})");
  Diagnosis read;
  ASSERT_FALSE(content_read(*value, read).has_value());
  EXPECT_EQ(read.params, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(outcome<Diagnosis>(R"({"title_key":"t"})"), "missing field `body_key`");
}

TEST(ContentReaders, TaggedEnumsInsideRecords) {
  // In the array form the first element is the tag and lengths count only what follows it, so a
  // lone skipped has length 0. A bad code is reported before the missing detail. A numeric tag is
  // a position in the variant list, so 2 selects skipped and needs only a reason.
  const std::pair<std::string, std::string> outcomes[] = {
      {R"(["skipped","r"])", "ok"},
      {R"(["skipped"])",
       "invalid length 0, expected struct variant AttemptOutcome::Skipped with 2 elements"},
      {R"(["failed","bogus"])", "unrecognized error code: bogus"},
      {R"(["failed","connect.timeout"])",
       "invalid length 1, expected struct variant AttemptOutcome::Failed with 2 elements"},
      {R"({"type":"skipped","reason":"r","relay_denied":null,"relay_denied":"x"})",
       "duplicate field `relay_denied`"},
      {R"({"type":"failed","code":5,"detail":"d"})", "invalid type: integer `5`, expected a string"},
      {R"({"reason":"r"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"connected","type":"connected"})", "duplicate field `type`"},
      {R"({"type":"done"})", "unknown variant `done`, expected one of `connected`, `failed`, `skipped`"},
      {R"(["connected",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":2,"reason":"r"})", "ok"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {"5", "invalid type: integer `5`, expected internally tagged enum AttemptOutcome"},
  };
  for (const auto& [json, expected] : outcomes) {
    EXPECT_EQ(outcome<AttemptOutcome>(json), expected) << json;
  }
  // Lengths leave out the tag here too: quic takes one element after it, so a and b count as 2.
  EXPECT_EQ(outcome<Action>(R"({"type":"open_settings"})"), "missing field `section`");
  EXPECT_EQ(outcome<AttemptMethod>(R"(["quic","a","b"])"),
            "invalid length 2, expected 1 element in sequence");
}

}  // namespace
}  // namespace orb::proto
