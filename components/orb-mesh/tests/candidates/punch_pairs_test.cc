// The pairs a punch dials: passes over the endpoints in order, each with the next target
// of its own family, cut at the budget with one debug line.
#include "orb/mesh/candidates/punch_pairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orb/log/capture_sink.h"

namespace orb::mesh {
namespace {

// One table-driven test turns address texts into endpoints and targets, gives them with a budget
// to quic_punch_pairs_limit, and compares the whole ordered list of pairs rather than its size. A
// fresh log capture per row then shows whether the cut was reported and with which numbers.
std::vector<SocketAddress> addresses(const std::vector<std::string>& texts) {
  std::vector<SocketAddress> list;
  for (const auto& text : texts) list.push_back(*socket_address_parse(text));
  return list;
}

std::vector<Candidate> targets(const std::vector<std::string>& texts) {
  std::vector<Candidate> list;
  for (const auto& address : addresses(texts)) list.push_back(Candidate{address, QuicCandidateKind::Host});
  return list;
}

std::vector<std::string> v4_targets(int count) {
  std::vector<std::string> texts;
  for (int i = 1; i <= count; ++i) texts.push_back("198.19.1." + std::to_string(i) + ":40600");
  return texts;
}

TEST(QuicPunchPairs, PassesOverTheEndpointsWithinTheBudget) {
  const auto two_v4 = addresses({"198.18.0.2:50000", "198.18.0.3:50000"});
  // In the mixed row, endpoint 0 skips the IPv6 target at index 0 and takes 1, and endpoint 1
  // takes 0. In the second pass endpoint 0 takes 2 and endpoint 1 has nothing left, which is not a
  // cut.
  const auto mixed = addresses({"198.18.0.2:50000", "[fd00::2]:50000"});
  struct Case {
    const char* name;
    std::vector<SocketAddress> endpoints;
    std::vector<std::string> targets;
    std::size_t budget;
    std::vector<PunchPair> pairs;
    bool cut;
  };
  const auto twenty = v4_targets(20);
  // 16 passes over 2 endpoints spend the budget of 32, so targets 16 to 19 get no pair and the row
  // expects the cut.
  std::vector<PunchPair> first_32;
  for (std::size_t pass = 0; pass < 16; ++pass) {
    first_32.push_back({0, pass});
    first_32.push_back({1, pass});
  }
  const Case cases[] = {
      {"20 targets x 2 endpoints", two_v4, twenty, 32, first_32, true},
      {"2 targets x 2 endpoints", two_v4, v4_targets(2), 32, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, false},
      {"budget spent", two_v4, v4_targets(2), 0, {}, true},
      {"budget cuts a pass", two_v4, v4_targets(2), 3, {{0, 0}, {1, 0}, {0, 1}}, true},
      {"IPv6 targets, IPv4 endpoints", two_v4, {"[fd00::9]:40600", "[fd00::a]:40600"}, 32, {}, false},
      {"each endpoint its own family",
       mixed,
       {"[fd00::9]:40600", "198.19.1.1:40600", "198.19.1.2:40600"},
       32,
       {{0, 1}, {1, 0}, {0, 2}},
       false},
      {"no endpoint", {}, v4_targets(2), 32, {}, false},
  };
  for (const auto& each : cases) {
    log::ScopedCapture capture;
    EXPECT_EQ(quic_punch_pairs_limit(each.endpoints, targets(each.targets), each.budget), each.pairs) << each.name;
    const auto cut = capture.find("more punch pairs than this device will dial at once");
    // Fatal on a mismatch because cut[0] is read below. Running out of targets of a family writes
    // no line; running out of budget does, even at budget 0.
    ASSERT_EQ(cut.size(), each.cut ? 1u : 0u) << each.name;
    if (each.cut) {
      EXPECT_EQ(cut[0].field("endpoints"), std::to_string(each.endpoints.size())) << each.name;
      EXPECT_EQ(cut[0].field("targets"), std::to_string(each.targets.size())) << each.name;
      EXPECT_EQ(cut[0].field("budget"), std::to_string(each.budget)) << each.name;
      // The cap stays 32 when the budget passed in is 0 or 3, so the line tells the fixed limit
      // apart from what was left of it.
      EXPECT_EQ(cut[0].field("cap"), "32") << each.name;
      EXPECT_EQ(cut[0].target, "orb_mesh::connection::quic") << each.name;
    }
  }
}

}  // namespace
}  // namespace orb::mesh
