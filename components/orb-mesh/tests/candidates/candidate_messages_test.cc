// The candidate payloads byte for byte, how a peer's payload is read (what is no
// candidate message, what becomes an empty list, which elements are skipped), and the
// filter that turns an offered list into the targets this device dials.
#include "orb/mesh/candidates/candidate_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/proto/json_reader.h"
#include "support/scoped_env.h"

namespace orb::mesh {
namespace {

using proto::JsonValue;
using Kind = QuicCandidateKind;

// Dereferences the parse result unchecked, so the text passed in must be a valid socket address.
Candidate candidate(const char* addr, Kind kind = Kind::Host) { return {*socket_address_parse(addr), kind}; }

// Text that fails to parse is recorded as a test failure and replaced by a default value, so the
// calling test runs on instead of dereferencing an empty result.
JsonValue parsed(const std::string& text) {
  auto value = proto::parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue();
}

// Whole strings are compared, so key order and spacing are part of the contract: candidates, more,
// type, and within an element addr before kind. The offer encoder takes no flag and still writes
// "more":false.
TEST(QuicCandidateMessages, EncodesExactBytes) {
  struct Case {
    JsonValue payload;
    const char* text;
  };
  const Case cases[] = {
      {quic_candidates_answer_encode({candidate("192.0.2.7:40123", Kind::ServerReflexive),
                                      candidate("[2001:db8::5]:40123", Kind::Host)},
                                     true),
       R"({"candidates":[{"addr":"192.0.2.7:40123","kind":"server_reflexive"},)"
       R"({"addr":"[2001:db8::5]:40123","kind":"host"}],"more":true,"type":"quic_candidates_answer"})"},
      {quic_candidates_offer_encode({}), R"({"candidates":[],"more":false,"type":"quic_candidates_offer"})"},
      {quic_candidates_more_encode({candidate("[fe80::1%3]:5000", Kind::Relayed)}, false),
       R"({"candidates":[{"addr":"[fe80::1%3]:5000","kind":"relayed"}],"more":false,)"
       R"("type":"quic_candidates_more"})"},
  };
  for (const auto& each : cases) EXPECT_EQ(proto::json_value_to_string(each.payload), each.text);
}

// Each row gives a payload, the expected message, and how many log lines should report a missing
// list and how many a skipped element.
TEST(QuicCandidateMessages, DecodesPayloads) {
  const std::vector<Candidate> one{candidate("192.0.2.7:40123", Kind::ServerReflexive)};
  const std::string list = R"("candidates":[{"addr":"192.0.2.7:40123","kind":"server_reflexive"}])";
  struct Case {
    std::string text;
    std::optional<QuicCandidateMessage> message;
    std::size_t warnings;
    std::size_t skipped;
  };
  using M = QuicCandidateMessageKind;
  // The flag counts only outside offers: an offer with "more":true reads as false, and so does a
  // flag that is absent or not a boolean. An unknown, differently cased or non-string type gives
  // no message and no warning. A candidate list that is missing or not an array still gives a
  // message, with an empty list and one warning. In the last row one of six elements survives, the
  // one with an unknown extra key, and the other five are skipped.
  const Case cases[] = {
      {"{" + list + R"(,"more":true,"type":"quic_candidates_offer"})", QuicCandidateMessage{M::Offer, one, false}, 0, 0},
      {"{" + list + R"(,"more":true,"type":"quic_candidates_answer"})", QuicCandidateMessage{M::Answer, one, true}, 0, 0},
      {"{" + list + R"(,"more":"yes","type":"quic_candidates_answer"})", QuicCandidateMessage{M::Answer, one, false}, 0, 0},
      {"{" + list + R"(,"type":"quic_candidates_more"})", QuicCandidateMessage{M::More, one, false}, 0, 0},
      {"{" + list + R"(,"more":true,"type":"quic_candidates_More"})", std::nullopt, 0, 0},
      {"{" + list + R"(,"more":true,"type":7})", std::nullopt, 0, 0},
      {"{" + list + R"(})", std::nullopt, 0, 0},
      {R"({"candidates":"192.0.2.7:1","more":true,"type":"quic_candidates_answer"})",
       QuicCandidateMessage{M::Answer, {}, true}, 1, 0},
      {R"({"more":false,"type":"quic_candidates_answer"})", QuicCandidateMessage{M::Answer, {}, false}, 1, 0},
      {R"({"candidates":[{"addr":"192.0.2.9:1"},{"addr":"192.0.2.9:1","kind":"prflx"},)"
       R"({"addr":"192.0.2.7:40123","kind":"server_reflexive","extra":1},{"addr":"nowhere","kind":"host"},)"
       R"({"addr":5,"kind":"host"},"host"],"type":"quic_candidates_offer"})",
       QuicCandidateMessage{M::Offer, one, false}, 0, 5},
  };
  for (const auto& each : cases) {
    // A new capture for each row keeps the counts from adding up across rows.
    log::ScopedCapture capture;
    EXPECT_EQ(quic_candidates_message_decode(parsed(each.text)), each.message) << each.text;
    EXPECT_EQ(capture.find("peer's candidate message has no candidate list").size(), each.warnings) << each.text;
    const auto skipped = capture.find("skipping a candidate this peer sent that we cannot decode");
    EXPECT_EQ(skipped.size(), each.skipped) << each.text;
    for (const auto& line : skipped) EXPECT_EQ(line.level, log::Level::Debug);
  }
}

TEST(QuicCandidateMessages, SkippedElementsSayWhy) {
  log::ScopedCapture capture;
  // The two elements fail at different stages. 7 is not an object at all, so the error names the
  // struct, while the second has the right shape and fails on its address. The log lines keep the
  // order of the elements.
  quic_candidates_list_decode(parsed(R"({"candidates":[7,{"addr":"x:1","kind":"host"}]})"));
  const auto skipped = capture.find("skipping a candidate this peer sent that we cannot decode");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].field("error")->find("struct Candidate"), std::string::npos);
  EXPECT_NE(skipped[1].field("error")->find("socket address"), std::string::npos);
  EXPECT_EQ(skipped[0].target, "orb_mesh::connection::quic::candidates");
}

// Goes through the serialized text, not just the JSON value. The list covers ports 1 and 65535, a
// scoped IPv6 address and two kinds, and the true flag must survive as well.
TEST(QuicCandidateMessages, EncodedPayloadsDecodeToTheirCandidates) {
  const std::vector<Candidate> list{candidate("198.19.0.7:1", Kind::Relayed), candidate("[fd00::9%2]:65535")};
  const auto message = quic_candidates_message_decode(
      parsed(proto::json_value_to_string(quic_candidates_more_encode(list, true))));
  EXPECT_EQ(message, (QuicCandidateMessage{QuicCandidateMessageKind::More, list, true}));
}

// Only the signaling failure carries a detail, appended after the colon. The other two texts stand
// alone, and an absent kind is logged as "None".
TEST(QuicCandidateMessages, KindsAndErrorTexts) {
  EXPECT_EQ(quic_candidate_kind_log(Kind::Host), "Host");
  EXPECT_EQ(quic_candidate_kind_log(Kind::ServerReflexive), "ServerReflexive");
  EXPECT_EQ(quic_candidate_kind_log(Kind::Relayed), "Relayed");
  EXPECT_EQ(quic_candidate_kind_log(std::nullopt), "None");
  using E = CandidateExchangeError;
  EXPECT_EQ(candidate_exchange_error_display({E::Kind::TimedOut, {}}),
            "the peer did not exchange candidates in time");
  EXPECT_EQ(candidate_exchange_error_display({E::Kind::SignalingFailed, "socket closed"}),
            "could not exchange candidates over signaling: socket closed");
  EXPECT_EQ(candidate_exchange_error_display({E::Kind::OutOfOrder, {}}),
            "the peer sent its candidates out of order");
}

// Each entry gets the default kind Host, so the filter rows below compare addresses only.
std::vector<Candidate> hosts(const std::vector<std::string>& texts) {
  std::vector<Candidate> list;
  for (const auto& text : texts) list.push_back(candidate(text.c_str()));
  return list;
}

// A row lists what is offered, what must end up in the targets and which addresses must be logged
// as refused.
TEST(QuicCandidatesFilter, RefusesWhatCanNeverBeDialed) {
  struct Case {
    const char* overlay_switch;  // null: unset
    std::vector<std::string> offered;
    std::vector<std::string> kept;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {nullptr, {"[::ffff:192.0.2.1]:5000"}, {"192.0.2.1:5000"}, {}},
      {nullptr, {"[::ffff:127.0.0.1]:5000"}, {}, {"[::ffff:127.0.0.1]:5000"}},
      {nullptr,
       {"192.0.2.1:0", "169.254.1.1:5000", "255.255.255.255:5000", "[fe80::1]:5000", "0.0.0.0:5000",
        "127.8.0.1:5000", "239.1.1.1:5000", "[::]:5000", "[::1]:5000", "[ff02::1]:5000"},
       {},
       {"192.0.2.1:0", "169.254.1.1:5000", "255.255.255.255:5000", "[fe80::1]:5000", "0.0.0.0:5000",
        "127.8.0.1:5000", "239.1.1.1:5000", "[::]:5000", "[::1]:5000", "[ff02::1]:5000"}},
      {nullptr, {"100.64.0.1:5000", "[fd7a:115c:a1e0::5]:5000"}, {"100.64.0.1:5000", "[fd7a:115c:a1e0::5]:5000"}, {}},
      {"1", {"100.64.0.1:5000", "[fd7a:115c:a1e0::5]:5000", "198.18.0.12:5000"}, {"198.18.0.12:5000"},
       {"100.64.0.1:5000", "[fd7a:115c:a1e0::5]:5000"}},
      {"", {"100.64.0.1:5000"}, {"100.64.0.1:5000"}, {}},
      {"0", {"100.64.0.1:5000"}, {"100.64.0.1:5000"}, {}},
      {nullptr, {"198.18.0.12:5000", "198.18.0.12:5000", "[fd00::12]:5000"}, {"198.18.0.12:5000", "[fd00::12]:5000"}, {}},
  };
  for (const auto& each : cases) {
    // Must be in place before the filter is called, as the switch decides whether overlay
    // addresses are kept.
    test::ScopedEnv overlay("ORB_MESH_TEST_EXCLUDE_OVERLAY", each.overlay_switch);
    log::ScopedCapture capture;
    std::vector<Candidate> targets;
    // The return value is the number of targets held before the call, and the list starts empty
    // here.
    EXPECT_EQ(quic_candidates_filter_offered(hosts(each.offered), targets), 0u);
    EXPECT_EQ(targets, hosts(each.kept)) << each.offered.front();
    std::vector<std::string> refused;
    for (const auto& line : capture.find("refusing a candidate this peer offered")) {
      EXPECT_EQ(line.level, log::Level::Debug);
      refused.push_back(*line.field("addr"));
    }
    // Compares order as well as content, so refusals must be logged in the order offered.
    EXPECT_EQ(refused, each.refused);
  }
}

// Duplicates are matched by address alone. The second entry differs only in kind and is dropped,
// leaving the first kind untouched.
TEST(QuicCandidatesFilter, TheFirstKindOfAnAddressStands) {
  std::vector<Candidate> targets;
  quic_candidates_filter_offered({candidate("192.0.2.5:5000", Kind::Host),
                                  candidate("192.0.2.5:5000", Kind::ServerReflexive)},
                                 targets);
  EXPECT_EQ(targets, std::vector<Candidate>{candidate("192.0.2.5:5000", Kind::Host)});
}

// The number becomes the last octet, so first + count - 1 must not exceed 255. The highest value
// used below is 119.
std::vector<Candidate> numbered(int first, int count) {
  std::vector<Candidate> list;
  for (int i = first; i < first + count; ++i)
    list.push_back(candidate(("198.18.0." + std::to_string(i) + ":40600").c_str()));
  return list;
}

// The cap applies to the whole target list, including entries from earlier calls, and not to each
// call separately.
TEST(QuicCandidatesFilter, CapsTheTargetsAtTwentyOverEveryCall) {
  struct Case {
    int already;  // targets held before the call
    int offered;
    std::size_t kept;
    std::size_t cap_lines;
  };
  // With 15 held and 10 offered, five fit, the list ends at 20 and one line reports the cap.
  // Exactly 20 offered to an empty list fills it without a line. With 20 held, none of the 3 fits,
  // and that still logs one line, not three.
  const Case cases[] = {{0, 25, 20, 1}, {0, 20, 20, 0}, {20, 3, 20, 1}, {15, 10, 20, 1}, {0, 0, 0, 0}};
  for (const auto& each : cases) {
    log::ScopedCapture capture;
    // Held targets start at .100 and offered ones run from .1 to at most .25, so no offer is lost
    // as a duplicate and only the cap can reduce the count.
    std::vector<Candidate> targets = numbered(100, each.already);
    // The result is the size on entry even when the call adds targets: 15 for the 15 + 10 row,
    // although the list grows to 20.
    EXPECT_EQ(quic_candidates_filter_offered(numbered(1, each.offered), targets),
              static_cast<std::size_t>(each.already));
    EXPECT_EQ(targets.size(), each.kept) << each.already << "+" << each.offered;
    const auto cap = capture.find("peer offered more candidates than we will dial");
    ASSERT_EQ(cap.size(), each.cap_lines) << each.already << "+" << each.offered;
    if (!cap.empty()) {
      // The offered field counts this call's list alone, so the 15 + 10 row logs "10" and not
      // "25".
      EXPECT_EQ(cap[0].field("offered"), std::to_string(each.offered));
      EXPECT_EQ(cap[0].field("cap"), "20");
    }
  }
}

}  // namespace
}  // namespace orb::mesh
