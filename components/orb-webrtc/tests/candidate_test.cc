/*
 * Pins down candidate priorities and the text form of candidates in both directions. Fixed numbers
 * check the priority formula, hand-built candidates check the writer, and a table of lines checks
 * the parser. Accepted lines are compared after being written back, so those rows rely on the
 * writer tests holding too. Refused lines are compared by exact error text, so rewording a message
 * in the parser means changing its row here.
 */
#include "orb/webrtc/candidate.h"

#include <gtest/gtest.h>

namespace orb::webrtc {
namespace {

// Takes a literal IP address only; make_address throws on anything else, which would fail the test
// using it.
SocketAddress at(const char* address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

TEST(CandidatePriority, FollowsTypePreferenceThenLocalPreference) {
  // The ICE formula is type preference times 2^24, plus local preference times 2^8, plus 256 minus
  // the component. For a host that is 126 * 16777216 + 65535 * 256 + 255 = 2130706431; the next
  // rows use 110, 100 and 0 as type preference.
  EXPECT_EQ(candidate_priority(CandidateType::Host, 65535), 2130706431u);
  EXPECT_EQ(candidate_priority(CandidateType::PeerReflexive, 65535), 1862270975u);
  EXPECT_EQ(candidate_priority(CandidateType::ServerReflexive, 65535), 1694498815u);
  EXPECT_EQ(candidate_priority(CandidateType::Relay, 65535), 16777215u);
  // With equal types the local preference decides: 16777215 against 1 * 256 + 255 = 511.
  EXPECT_GT(candidate_priority(CandidateType::Relay, 65535), candidate_priority(CandidateType::Relay, 1));
}

TEST(CandidateLine, WritesRelatedAddressForAllButHost) {
  const Candidate host{"1", 2130706431, at("192.0.2.1", 5000), CandidateType::Host, at("192.0.2.1", 5000)};
  EXPECT_EQ(candidate_line(host), "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
  // The last address is the related one, written as raddr and rport; for the host above it equals
  // the candidate's own address and is left out.
  const Candidate relay{"3", 16777215, at("198.19.0.9", 49152), CandidateType::Relay, at("10.0.0.2", 5000)};
  EXPECT_EQ(candidate_line(relay),
            "candidate:3 1 udp 16777215 198.19.0.9 49152 typ relay raddr 10.0.0.2 rport 5000");
  // An IPv6 address contains colons itself, so the round trip shows that they do not disturb the
  // parsing of the fields.
  const Candidate v6{"2", 2130706431, at("fd00::1", 9), CandidateType::Host, at("fd00::1", 9)};
  EXPECT_EQ(parse_candidate_line(candidate_line(v6)), v6);
}

struct LineCase {
  const char* name;
  const char* line;
  // The candidate written back, or the refusal's text.
  const char* expected;
};

class CandidateLineParse : public ::testing::TestWithParam<LineCase> {};

TEST_P(CandidateLineParse, ReadsOrRefusesWithItsReason) {
  const auto parsed = parse_candidate_line(GetParam().line);
  // One string stands for either outcome, so a line wrongly accepted shows up as its rewritten
  // text in the failure message.
  EXPECT_EQ(parsed ? candidate_line(*parsed) : parsed.error().message, GetParam().expected);
}

// Accepted rows show what is normalised: the "a=" prefix and line end go, "UDP" becomes lower
// case, and extensions after rport are dropped. Ports 0 and 65536 sit just outside the accepted
// range. A ".local" name has its own refusal, apart from other host names.
INSTANTIATE_TEST_SUITE_P(
    Lines, CandidateLineParse,
    ::testing::Values(
        LineCase{"host", "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host",
                 "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"},
        LineCase{"attribute_prefix_and_crlf", "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\n",
                 "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"},
        LineCase{"browser_extensions",
                 "candidate:842163049 1 udp 1677729535 198.19.1.2 61000 typ srflx raddr 10.0.0.2 "
                 "rport 61000 generation 0 ufrag EsAw network-id 1 network-cost 10",
                 "candidate:842163049 1 udp 1677729535 198.19.1.2 61000 typ srflx raddr 10.0.0.2 "
                 "rport 61000"},
        LineCase{"tcp", "candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active",
                 "only UDP candidates are supported"},
        LineCase{"mdns", "candidate:3 1 udp 2122260223 4b1a3c5e-1111-2222-3333-444455556666.local 5000 typ host",
                 "mDNS candidate names (.local) are not supported"},
        LineCase{"host_name", "candidate:3 1 udp 2122260223 example.org 5000 typ host",
                 "candidate address is not an IP address"},
        LineCase{"component_2", "candidate:1 2 udp 2130706431 192.0.2.1 5000 typ host",
                 "only component 1 is supported"},
        LineCase{"port_0", "candidate:1 1 udp 2130706431 192.0.2.1 0 typ host", "malformed candidate port"},
        LineCase{"port_too_big", "candidate:1 1 udp 2130706431 192.0.2.1 65536 typ host",
                 "malformed candidate port"},
        LineCase{"priority_text", "candidate:1 1 udp high 192.0.2.1 5000 typ host",
                 "malformed candidate priority"},
        LineCase{"no_typ", "candidate:1 1 udp 2130706431 192.0.2.1 5000 type host",
                 "malformed candidate line"},
        LineCase{"short", "candidate:1 1 udp", "malformed candidate line"},
        LineCase{"unknown_type", "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ magic",
                 "unknown candidate type"},
        LineCase{"bad_raddr", "candidate:1 1 udp 1 192.0.2.1 5000 typ relay raddr x rport 1",
                 "malformed candidate raddr"},
        LineCase{"not_candidate", "a=mid:0", "not a candidate line"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::webrtc
