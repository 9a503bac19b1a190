/*
 * Checks, with plain values and hand-set time points, how often a relay allocation is refreshed
 * and kept alive, what a refresh cycle renews, and how an incoming message is classified. No
 * socket or timer runs: the functions take times, counts and bytes as arguments. In a cycle the
 * record of last datagrams is first reduced to the peers still in use, and that result then
 * decides both which channels stay bound and which permissions are kept. The calls change the
 * tables they are given in place, so the tests check those as well as the results.
 */
#include "orb/mesh/turn/relay_upkeep.h"

#include <gtest/gtest.h>

#include "orb/mesh/turn/relay_demux.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Peers differ in the last octet alone, so n must stay within 0 to 255 or make_address throws.
RelayPeer peer(int n) {
  return RelayPeer{asio::ip::make_address("198.19.1." + std::to_string(n)), 5000};
}

const rt::Clock::time_point kStart{};

struct PeriodCase {
  const char* name;
  std::uint32_t lifetime;
  rt::Clock::duration refresh;
  rt::Clock::duration keepalive;
};

class RelayPeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(RelayPeriods, FollowTheGrantedLifetime) {
  // The refresh comes at half the lifetime, held between 5 s and 240 s: 600 s gives 300 s and is
  // cut to 240 s, 25 s gives 12.5 s, and 0 s is raised to 5 s.
  EXPECT_EQ(turn_refresh_period(GetParam().lifetime), GetParam().refresh);
  // Over UDP the keepalive period is the shorter of 15 s and the refresh period, so a 20 s
  // lifetime gives 10 s for both.
  EXPECT_EQ(turn_keepalive_period(RelayCarrierKind::Udp, GetParam().refresh), GetParam().keepalive);
  EXPECT_EQ(turn_keepalive_period(RelayCarrierKind::Tls, GetParam().refresh), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayPeriods,
                         ::testing::Values(PeriodCase{"granted_600s", 600, 240s, 15s},
                                           PeriodCase{"granted_601s", 601, 240s, 15s},
                                           PeriodCase{"granted_25s", 25, 12500ms, 12500ms},
                                           PeriodCase{"granted_20s", 20, 10s, 10s},
                                           PeriodCase{"granted_11s", 11, 5500ms, 5500ms},
                                           PeriodCase{"granted_10s", 10, 5s, 5s},
                                           PeriodCase{"granted_0s", 0, 5s, 5s}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second argument replaces the 240 s cap, which hides the half second in the table's 601 s
// row. Halving in whole seconds would give 300 s here instead of 300.5 s.
TEST(RelayPeriods, AnOddLifetimeKeepsItsHalfSecondBelowTheCap) {
  EXPECT_EQ(turn_refresh_period(601, 400s), 300500ms);
}

struct CycleCase {
  const char* name;
  std::chrono::seconds since_last_datagram;  // negative: the peer never sent
  bool renewed;
};

class RelayRefreshCycle : public ::testing::TestWithParam<CycleCase> {};

// Peer 1 is bound on 0x4000, peer 2 holds a bare permission; both sent at the same time.
TEST_P(RelayRefreshCycle, RenewsWhatCarriedTrafficAndLetsTheRestLapse) {
  RelayChannelTable channels;
  turn_channel_number_assign(channels, peer(1), kStart);
  turn_channel_table_insert(channels, peer(1), 0x4000);
  std::set<RelayPeer> permitted{peer(2)};
  RelayTraffic traffic;
  // Far enough past kStart that the oldest datagram, 900 s back, still falls after the channel was
  // assigned.
  const auto now = kStart + 1000s;
  // A peer that never sent has no entry at all, and the checks below expect it to lapse just like
  // one that fell silent.
  if (GetParam().since_last_datagram >= 0s) {
    traffic[peer(1)] = now - GetParam().since_last_datagram;
    traffic[peer(2)] = now - GetParam().since_last_datagram;
  }

  // This must run first, because both calls below work from its result. It also erases the stale
  // entries from traffic, which is why the map is expected empty after a lapse.
  const auto carried = turn_traffic_carried(traffic, now);
  const auto lapse = turn_channel_retire_idle(channels, carried, now);
  const auto permissions = turn_permissions_keep(permitted, carried);

  if (GetParam().renewed) {
    // Each peer is renewed by one route: peer 1 through its channel, since it is not in the
    // permitted set, and peer 2 through its permission, since it has no channel.
    EXPECT_EQ(lapse.kept, (std::vector<std::pair<RelayPeer, std::uint16_t>>{{peer(1), 0x4000}}));
    EXPECT_EQ(permissions, std::vector<RelayPeer>{peer(2)});
    EXPECT_EQ(traffic.size(), 2U);
  } else {
    EXPECT_TRUE(lapse.kept.empty());
    EXPECT_EQ(lapse.retired, 1U);
    EXPECT_TRUE(permissions.empty());
    EXPECT_TRUE(permitted.empty());
    EXPECT_TRUE(traffic.empty());
    // A lapsed channel is not forgotten: it moves to the retired list, stamped with the time of
    // the cycle that dropped it.
    ASSERT_EQ(channels.retired.size(), 1U);
    EXPECT_EQ(channels.retired[0].retired_at, now);
  }
}

// The idle limit is exclusive: 899 s since the last datagram still renews, exactly 900 s does not.
INSTANTIATE_TEST_SUITE_P(Table, RelayRefreshCycle,
                         ::testing::Values(CycleCase{"sent_just_now", 0s, true},
                                           CycleCase{"sent_899s_ago", 899s, true},
                                           CycleCase{"sent_900s_ago", 900s, false},
                                           CycleCase{"never_sent", -1s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayRefreshCycle, ARefusedRenewalIsRenewedByPermissionNextCycle) {
  RelayChannelTable channels;
  turn_channel_number_assign(channels, peer(1), kStart);
  turn_channel_table_insert(channels, peer(1), 0x4000);
  std::set<RelayPeer> permitted;
  // At the cycle's time, 240 s later, this datagram is well within the 900 s limit, so the peer
  // counts as in use.
  RelayTraffic traffic{{peer(1), kStart}};

  // What the refresh task does with a ChannelBind renewal the relay refused.
  turn_channel_unconfirm(channels, peer(1));
  // With its channel unconfirmed, the peer needs an entry here for the cycle to renew it by
  // permission.
  permitted.insert(peer(1));

  const auto carried = turn_traffic_carried(traffic, kStart + 240s);
  const auto lapse = turn_channel_retire_idle(channels, carried, kStart + 240s);
  // An unconfirmed channel is not offered for renewal, yet recent traffic keeps it from being
  // retired. The peer therefore holds on to 0x4000, with the flag false, while its permission is
  // renewed.
  EXPECT_TRUE(lapse.kept.empty());
  EXPECT_EQ(lapse.retired, 0U);
  EXPECT_EQ(turn_permissions_keep(permitted, carried), std::vector<RelayPeer>{peer(1)});
  EXPECT_EQ(turn_channel_lookup(channels, peer(1)), (RelayChannelBinding{0x4000, false}));
}

// The first number is a running total, and a tick is due when that total equals the one seen at
// the tick before. A fresh state counts as zero, so the first tick is due; 3 after 0 is not, and 3
// again is.
TEST(RelayKeepalive, SendsOnlyAfterAWholeIdlePeriod) {
  RelayKeepalive keepalive;
  // (messages the socket had sent by each tick, whether that tick sends a keepalive)
  const std::vector<std::pair<std::uint64_t, bool>> ticks{
      {0, true}, {0, true}, {3, false}, {3, true}, {4, false}, {9, false}, {9, true}};
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(turn_keepalive_due(keepalive, ticks[i].first), ticks[i].second) << "tick " << i;
  }
}

enum class Frame { ChannelData, Malformed, Stun };

struct FrameCase {
  const char* name;
  RelayCarrierKind carrier;
  Bytes message;
  Frame frame;
  // The channel and payload are compared for ChannelData rows alone, so the other rows leave them
  // at their defaults.
  std::uint16_t channel = 0;
  Bytes payload = {};
};

class RelayFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RelayFrames, TellChannelDataFromStun) {
  const auto frame = turn_relay_frame(GetParam().message, GetParam().carrier);
  switch (GetParam().frame) {
    case Frame::ChannelData: {
      const auto* data = std::get_if<RelayChannelData>(&frame);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->channel, GetParam().channel);
      EXPECT_EQ(Bytes(data->payload.begin(), data->payload.end()), GetParam().payload);
      break;
    }
    case Frame::Malformed:
      EXPECT_TRUE(std::holds_alternative<RelayChannelDataMalformed>(frame));
      break;
    case Frame::Stun:
      EXPECT_TRUE(std::holds_alternative<RelayStunCandidate>(frame));
      break;
  }
}

const Bytes kFive{1, 2, 3, 4, 5};
constexpr auto kUdp = RelayCarrierKind::Udp;
constexpr auto kTls = RelayCarrierKind::Tls;

// The header is two bytes of channel number and two of length. With length 5 a UDP message may be
// 9 bytes, or 12 when padded to a multiple of four; 13 is too long and 8 too short. TLS accepts
// just the padded 12, as a stream needs the padding to find the next frame. First bytes 0x3F and
// 0x80 lie just outside the channel range and go to STUN, as does an empty message, while 0x7FFF
// is inside the range but refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayFrames,
    ::testing::Values(
        FrameCase{"udp_unpadded", kUdp, {0x40, 0x00, 0, 5, 1, 2, 3, 4, 5}, Frame::ChannelData,
                  0x4000, kFive},
        FrameCase{"udp_padded", kUdp, {0x40, 0x00, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0},
                  Frame::ChannelData, 0x4000, kFive},
        FrameCase{"udp_past_padding", kUdp, {0x40, 0x00, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 0},
                  Frame::Malformed},
        FrameCase{"udp_short_of_data", kUdp, {0x40, 0x00, 0, 5, 1, 2, 3, 4}, Frame::Malformed},
        FrameCase{"tls_padded", kTls, {0x7F, 0xFE, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0},
                  Frame::ChannelData, 0x7FFE, kFive},
        FrameCase{"tls_unpadded", kTls, {0x40, 0x00, 0, 5, 1, 2, 3, 4, 5}, Frame::Malformed},
        FrameCase{"channel_0x7fff", kUdp, {0x7F, 0xFF, 0, 0}, Frame::Malformed},
        FrameCase{"under_a_header", kUdp, {0x40, 0x00, 0}, Frame::Malformed},
        FrameCase{"empty_datagram_on_a_channel", kTls, {0x40, 0x01, 0, 0}, Frame::ChannelData,
                  0x4001},
        FrameCase{"first_byte_0x3f", kUdp, {0x3F, 0xFF, 0, 0}, Frame::Stun},
        FrameCase{"first_byte_0x80", kUdp, {0x80, 0x00, 0, 0}, Frame::Stun},
        FrameCase{"empty_message", kUdp, {}, Frame::Stun}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
