/*
 * Exercises the table that ties relay peers to TURN channel numbers, through plain calls on a
 * local table with no socket or io thread. Assignment reserves a number for a peer, an insert
 * confirms it, and retiring moves it to a queue from which another peer may take it after 1200 s.
 * by_peer knows reserved and confirmed numbers alike, while by_channel holds the confirmed ones.
 * Time enters as an argument, so the hold-off is checked at its exact boundary without waiting.
 */
#include "orb/mesh/turn/relay_channel_table.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// n is the last octet, so it must stay within 0 to 255; make_address throws on anything else.
RelayPeer peer(int n) {
  return RelayPeer{asio::ip::make_address("198.19.1." + std::to_string(n)), 5000};
}

const rt::Clock::time_point kStart{};

TEST(RelayChannelTable, FreshNumbersCountUpFrom0x4000AndRepeatForTheSamePeer) {
  RelayChannelTable table;
  EXPECT_EQ(turn_channel_number_assign(table, peer(1), kStart), 0x4000);
  EXPECT_EQ(turn_channel_number_assign(table, peer(2), kStart), 0x4001);
  // Asking again must not use up a number: peer 1 keeps 0x4000, and peer 3 below gets 0x4002 as
  // the third distinct peer.
  EXPECT_EQ(turn_channel_number_assign(table, peer(1), kStart), 0x4000);
  turn_channel_table_insert(table, peer(2), 0x4001);
  EXPECT_EQ(turn_channel_number_assign(table, peer(2), kStart), 0x4001);
  EXPECT_EQ(turn_channel_number_assign(table, peer(3), kStart), 0x4002);
  EXPECT_EQ(turn_channel_lookup(table, peer(1)), (RelayChannelBinding{0x4000, false}));
  EXPECT_EQ(turn_channel_lookup(table, peer(2)), (RelayChannelBinding{0x4001, true}));
  // Three peers hold numbers, but only peer 2's was inserted, so the reverse map has one entry.
  EXPECT_EQ(table.by_channel.size(), 1U);
}

struct ReuseCase {
  const char* name;
  bool same_peer;
  std::chrono::seconds since_retired;
  std::uint16_t number;
};

class RelayChannelReuse : public ::testing::TestWithParam<ReuseCase> {};

// Peer 1 held 0x4000 and gave it up; who gets which number how long after.
TEST_P(RelayChannelReuse, HonoursTheHoldOff) {
  RelayChannelTable table;
  turn_channel_number_assign(table, peer(1), kStart);
  turn_channel_table_insert(table, peer(1), 0x4000);
  turn_channel_retire(table, peer(1), kStart);
  const auto who = GetParam().same_peer ? peer(1) : peer(2);
  EXPECT_EQ(turn_channel_number_assign(table, who, kStart + GetParam().since_retired),
            GetParam().number);
  // Assignment only reserves. Even peer 1, whose 0x4000 was confirmed before it retired, gets it
  // back unconfirmed and needs a new insert.
  EXPECT_EQ(turn_channel_lookup(table, who), (RelayChannelBinding{GetParam().number, false}));
}

// The hold-off binds other peers only and ends at exactly 1200 s: at 1199 s peer 2 is given the
// fresh 0x4001, one second later the retired 0x4000.
INSTANTIATE_TEST_SUITE_P(Table, RelayChannelReuse,
                         ::testing::Values(ReuseCase{"own_number_at_once", true, 10s, 0x4000},
                                           ReuseCase{"other_peer_at_1199s", false, 1199s, 0x4001},
                                           ReuseCase{"other_peer_at_1200s", false, 1200s, 0x4000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayChannelTable, OnlyTheOldestRetiredNumberIsReused) {
  RelayChannelTable table;
  turn_channel_number_assign(table, peer(1), kStart);
  turn_channel_number_assign(table, peer(2), kStart);
  turn_channel_retire(table, peer(1), kStart + 10s);
  turn_channel_retire(table, peer(2), kStart);  // the older one, but behind in the queue
  // Only the front of the queue is examined. Peer 1's entry is there and is 1195 s old, so a fresh
  // number is handed out although peer 2's entry behind it has waited 1205 s.
  EXPECT_EQ(turn_channel_number_assign(table, peer(3), kStart + 1205s), 0x4002);
  // Now the front entry is exactly 1200 s old and is taken ahead of a fresh number; that brings
  // 0x4001 to the front for peer 5.
  EXPECT_EQ(turn_channel_number_assign(table, peer(4), kStart + 1210s), 0x4000);
  EXPECT_EQ(turn_channel_number_assign(table, peer(5), kStart + 1210s), 0x4001);
}

TEST(RelayChannelTable, ExhaustedNumbersGiveNoneAndTheCounterStays) {
  RelayChannelTable table;
  std::optional<std::uint16_t> last;
  for (int n = 0; n < 16383; ++n) {
    last = turn_channel_number_assign(
        table, RelayPeer{asio::ip::address_v4(0xC6130000U + static_cast<std::uint32_t>(n)), 7}, kStart);
  }
  EXPECT_EQ(last, 0x7FFE);
  EXPECT_EQ(turn_channel_number_assign(table, peer(250), kStart), std::nullopt);
  // A failed assignment must not advance the counter, or repeated failures would push it past the
  // range.
  EXPECT_EQ(table.next_number, 16383);
  turn_channel_retire(table, RelayPeer{asio::ip::address_v4(0xC6130000U), 7}, kStart);
  // With no fresh numbers left, a retired one still waits out its full hold-off.
  EXPECT_EQ(turn_channel_number_assign(table, peer(250), kStart + 1199s), std::nullopt);
  EXPECT_EQ(turn_channel_number_assign(table, peer(250), kStart + 1200s), 0x4000);
}

TEST(RelayChannelTable, RetiringAPeerWithoutABindingChangesNothing) {
  RelayChannelTable table;
  turn_channel_number_assign(table, peer(1), kStart);
  turn_channel_retire(table, peer(2), kStart);
  EXPECT_TRUE(table.retired.empty());
  EXPECT_EQ(table.by_peer.size(), 1U);
}

struct InboundCase {
  const char* name;
  std::uint16_t channel;
  std::optional<int> peer;
  const char* logged;  // the DEBUG line, or empty
};

class RelayChannelInbound : public ::testing::TestWithParam<InboundCase> {};

// Peer 1 confirmed on 0x4000, peer 2 reserved 0x4001, peer 3 retired from 0x4002.
TEST_P(RelayChannelInbound, ResolvesAdoptsOrTakesBack) {
  RelayChannelTable table;
  turn_channel_number_assign(table, peer(1), kStart);
  turn_channel_table_insert(table, peer(1), 0x4000);
  turn_channel_number_assign(table, peer(2), kStart);
  turn_channel_number_assign(table, peer(3), kStart);
  turn_channel_table_insert(table, peer(3), 0x4002);
  turn_channel_retire(table, peer(3), kStart);

  // Capturing starts after the setup, so the events checked below come from the resolve call
  // alone.
  log::ScopedCapture capture;
  const auto resolved = turn_channel_resolve_inbound(table, GetParam().channel);
  // A channel that no peer holds resolves to nothing and is not logged.
  if (!GetParam().peer) {
    EXPECT_EQ(resolved, std::nullopt);
    EXPECT_TRUE(capture.events().empty());
    return;
  }
  const auto expected = peer(*GetParam().peer);
  EXPECT_EQ(resolved, expected);
  // Whatever state the binding was in, inbound data on its channel leaves it confirmed and present
  // in both directions.
  EXPECT_EQ(turn_channel_lookup(table, expected),
            (RelayChannelBinding{GetParam().channel, true}));
  EXPECT_EQ(table.by_channel.at(GetParam().channel), expected);
  // The queue holds peer 3's entry from the setup. It empties only when 0x4002 itself is taken
  // back; otherwise another peer could later be given a number in use.
  EXPECT_TRUE(table.retired.empty() == (GetParam().channel == 0x4002));
  if (*GetParam().logged == '\0') {
    EXPECT_TRUE(capture.events().empty());
  } else {
    const auto events = capture.find(GetParam().logged);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].field("channel"), std::to_string(GetParam().channel));
    EXPECT_EQ(events[0].field("peer"), relay_peer_text(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayChannelInbound,
    ::testing::Values(
        InboundCase{"confirmed", 0x4000, 1, ""},
        InboundCase{"reserved_is_adopted", 0x4001, 2,
                    "the relay is using a channel we never heard it confirm; adopting it"},
        InboundCase{"retired_is_taken_back", 0x4002, 3,
                    "a retired channel is carrying traffic again; taking the binding back"},
        InboundCase{"nobody", 0x4003, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayChannelTable, IdleLapseRetiresConfirmedBindingsOfPeersNotCarriedOnly) {
  RelayChannelTable table;
  for (int n = 1; n <= 3; ++n) turn_channel_number_assign(table, peer(n), kStart);
  turn_channel_table_insert(table, peer(1), 0x4000);
  turn_channel_table_insert(table, peer(2), 0x4001);
  // Peer 3 only reserved 0x4002, as after a refused ChannelBind: it neither lapses nor renews.
  const auto lapse = turn_channel_retire_idle(table, {peer(1)}, kStart + 30s);
  EXPECT_EQ(lapse.retired, 1U);
  ASSERT_EQ(lapse.kept.size(), 1U);
  // A kept binding is reported with its number, here peer 1 on 0x4000.
  EXPECT_EQ(lapse.kept[0], std::make_pair(peer(1), std::uint16_t{0x4000}));
  ASSERT_EQ(table.retired.size(), 1U);
  EXPECT_EQ(table.retired[0].peer, peer(2));
  EXPECT_EQ(table.retired[0].retired_at, kStart + 30s);
  EXPECT_EQ(turn_channel_lookup(table, peer(3)), (RelayChannelBinding{0x4002, false}));
  // A lapsed number also leaves the reverse map, so it no longer counts as confirmed.
  EXPECT_FALSE(table.by_channel.contains(0x4001));
}

TEST(RelayChannelTable, UnconfirmingKeepsTheNumberReserved) {
  RelayChannelTable table;
  turn_channel_number_assign(table, peer(1), kStart);
  turn_channel_table_insert(table, peer(1), 0x4000);
  turn_channel_unconfirm(table, peer(1));
  EXPECT_EQ(turn_channel_lookup(table, peer(1)), (RelayChannelBinding{0x4000, false}));
  // Unconfirming drops the reverse entry but not the reservation, so the next assignment returns
  // the same number instead of 0x4001.
  EXPECT_TRUE(table.by_channel.empty());
  EXPECT_EQ(turn_channel_number_assign(table, peer(1), kStart), 0x4000);
}

}  // namespace
}  // namespace orb::mesh
