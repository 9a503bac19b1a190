// The QUIC stage's filter over the candidates a peer offered: what can never be dialed
// goes, overlay addresses go only with the switch on, duplicates collapse and at most
// 20 are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orb/mesh/connection/quic_stage.h"

namespace orb::mesh {
namespace {

std::vector<SocketAddress> addresses(const std::vector<std::string>& texts) {
  std::vector<SocketAddress> parsed;
  for (const auto& text : texts)
    parsed.push_back(*socket_address_parse(text));
  return parsed;
}

TEST(QuicCandidatesFilter, RefusesTheUndialableAndOverlaysOnlyWithTheSwitch) {
  const auto offered =
      addresses({"198.18.0.12:40600", "0.0.0.0:40600", "224.0.0.251:40600", "127.0.0.1:40600",
                 "198.18.0.13:0", "100.101.102.103:40600", "[fd7a:115c:a1e0::5]:40600",
                 "198.18.0.12:40600", "[fd00::12]:40600"});
  struct Case {
    bool exclude_overlay;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {false,
       {"198.18.0.12:40600", "100.101.102.103:40600", "[fd7a:115c:a1e0::5]:40600",
        "[fd00::12]:40600"}},
      {true, {"198.18.0.12:40600", "[fd00::12]:40600"}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(quic_candidates_filter_offered(offered, each.exclude_overlay), addresses(each.kept))
        << "exclude_overlay=" << each.exclude_overlay;
  }
}

TEST(QuicCandidatesFilter, KeepsTheFirstTwenty) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 25; ++i)
    texts.push_back("198.18.0." + std::to_string(i) + ":40600");
  const auto kept = quic_candidates_filter_offered(addresses(texts), false);
  ASSERT_EQ(kept.size(), kQuicOfferedCandidateCap);
  EXPECT_EQ(kept.back(), addresses({"198.18.0.20:40600"}).front());
}

}  // namespace
}  // namespace orb::mesh
