// Transport values, the configuration cache, the ticket and ClientHello stores, the
// 0-RTT address memory and the pin rule.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include "orb/mesh/quic/dial.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/mesh/quic/transport_values.h"
#include "orb/mesh/quic/zero_rtt_memory.h"
#include "quic_fixture.h"

namespace orb::mesh {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Compares values and in-memory stores with fixed expectations; no socket is opened and no test
// sleeps. The stores are local objects, so each test starts them empty. The client configuration
// cache differs: free functions reach it, its entries outlast a test, and the tests that use it
// therefore make new keys and bound its size instead of assuming it starts empty.
TEST(QuicTransportValues, EveryValueTheLibraryLeavesAtZeroIsSet) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ngtcp2_settings_default(&settings);
  ngtcp2_transport_params_default(&params);
  // Applied last, because the two library calls above fill the whole structs and would wipe values
  // set earlier.
  quic_transport_values_apply(quic_transport_values_default(), settings, params);
  // ngtcp2 counts time in nanoseconds, so the idle timeout is divided down: 30,000,000,000 /
  // 1,000,000 gives the 30000 expected below.
  const std::pair<std::string, std::uint64_t> table[] = {
      {"idle timeout ms", params.max_idle_timeout / NGTCP2_MILLISECONDS},
      {"bidi streams", params.initial_max_streams_bidi},
      {"uni streams", params.initial_max_streams_uni},
      {"stream window local", params.initial_max_stream_data_bidi_local},
      {"stream window remote", params.initial_max_stream_data_bidi_remote},
      {"connection window", params.initial_max_data},
      {"stream window ceiling", settings.max_stream_window},
      {"connection window ceiling", settings.max_window},
      {"no migration", params.disable_active_migration},
      {"largest datagram", settings.max_tx_udp_payload_size},
      {"no path MTU discovery", static_cast<std::uint64_t>(settings.no_pmtud)},
  };
  // The windows start at 1 MiB for a stream and 4 MiB for the connection; the two ceilings, 16 and
  // 32 MiB, limit how far ngtcp2 may widen them. Zero unidirectional streams means the peer may
  // open none.
  const std::map<std::string, std::uint64_t> expected = {
      {"idle timeout ms", 30000},
      {"bidi streams", 128},
      {"uni streams", 0},
      {"stream window local", 1 << 20},
      {"stream window remote", 1 << 20},
      {"connection window", 4 << 20},
      {"stream window ceiling", 16 << 20},
      {"connection window ceiling", 32 << 20},
      {"no migration", 1},
      {"largest datagram", 1452},
      {"no path MTU discovery", 0},
  };
  for (const auto& [name, value] : table) EXPECT_EQ(value, expected.at(name)) << name;
  // Neither library struct above carries this value, so it is read from the defaults directly. It
  // has to stay below the 30 s idle timeout, or a quiet connection would end before its first
  // keep-alive.
  EXPECT_EQ(quic_transport_values_default().keep_alive, std::chrono::seconds(10));
}

TEST(QuicTransportValues, TheInitialPayloadIsNeverBelowTwelveHundred) {
  // Each pair is the size given and the size expected: 1000 and 0 are raised to 1200, 1425 passes
  // unchanged. QUIC requires a client's Initial datagrams to fill at least 1200 bytes.
  const std::pair<std::uint16_t, std::size_t> cases[] = {{1000, 1200}, {1200, 1200}, {1425, 1425},
                                                         {1452, 1452}, {0, 1200}};
  for (const auto& [given, initial] : cases) {
    EXPECT_EQ(quic_transport_config_mtu(given).initial_mtu, initial) << given;
  }
}

TEST(QuicPin, OnlyThirtyTwoBytesMakeAPin) {
  // Longer than a pin, so the 33 and 40 byte spans below stay inside the buffer.
  std::vector<std::uint8_t> bytes(40, 7);
  for (std::size_t length : {0u, 31u, 33u, 40u}) {
    EXPECT_FALSE(quic_pin_from_bytes(std::span(bytes.data(), length))) << length;
  }
  const auto pin = quic_pin_from_bytes(std::span(bytes.data(), 32));
  ASSERT_TRUE(pin);
  // The last index shows that the copy reaches the end of the key.
  EXPECT_EQ((*pin)[31], 7);
}

TEST(QuicZeroRttMemory, KeepsTheSixtyFourMostRecentlyUsed) {
  QuicZeroRttMemory memory;
  const QuicKey own{1};
  auto peer = [](int i) {
    QuicKey key{};
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    return key;
  };
  auto address = [](int i) { return udp::endpoint(make_address("198.18.0.12"), static_cast<std::uint16_t>(40000 + i)); };
  EXPECT_FALSE(memory.lookup(own, peer(0)));
  memory.forget(own, peer(0));  // nothing to forget
  for (int i = 0; i < 64; ++i)
    memory.remember(own, peer(i), address(i));
  // A lookup counts as a use: peer 0 survives the 65th, peer 1 goes instead.
  EXPECT_EQ(memory.lookup(own, peer(0)), address(0));
  memory.remember(own, peer(64), address(64));
  EXPECT_EQ(memory.lookup(own, peer(0)), address(0));
  EXPECT_FALSE(memory.lookup(own, peer(1)));
  EXPECT_EQ(memory.lookup(own, peer(64)), address(64));
  // Remembering again keeps one entry with the newer address.
  memory.remember(own, peer(2), address(99));
  EXPECT_EQ(memory.lookup(own, peer(2)), address(99));
  memory.forget(own, peer(2));
  EXPECT_FALSE(memory.lookup(own, peer(2)));
}

TEST(QuicClientConfigCache, OneEntryPerPeerAndTheLeastRecentlyUsedGoesAtThirtyTwo) {
  const auto own = testing::quic_test_key();
  std::vector<QuicKey> peers;
  // Holding these pointers keeps an evicted configuration alive, so a rebuilt one cannot land at
  // the same address and the pointer comparisons below tell old from new.
  std::vector<std::shared_ptr<QuicClientConfig>> first_configs;
  const std::size_t before = quic_client_config_cache_size();
  for (int i = 0; i < 32; ++i) {
    QuicKey peer = testing::quic_public_key(testing::quic_test_key());
    peers.push_back(peer);
    first_configs.push_back(*quic_client_config_for_peer(own, peer));
  }
  EXPECT_LE(quic_client_config_cache_size(), 32u);
  // The same peer gets the same configuration and ticket store.
  auto again = *quic_client_config_for_peer(own, peers[0]);
  EXPECT_EQ(again, first_configs[0]);
  EXPECT_EQ(again->sessions, first_configs[0]->sessions);
  // A 33rd peer evicts the least recently used (peer 1; peer 0 was just used).
  (void)*quic_client_config_for_peer(own, testing::quic_public_key(testing::quic_test_key()));
  // This miss puts peer 1 back and evicts the next oldest, peer 2. Peer 0 was used after both, so
  // the following line still finds it.
  EXPECT_NE(*quic_client_config_for_peer(own, peers[1]), first_configs[1]);
  EXPECT_EQ(*quic_client_config_for_peer(own, peers[0]), first_configs[0]);
  // Without a key: always fresh, never resuming.
  auto fresh = *quic_client_config_for_peer(own, std::nullopt);
  EXPECT_EQ(fresh->resumption, QuicResumption::Disabled);
  EXPECT_FALSE(fresh->sessions);
  EXPECT_NE(*quic_client_config_for_peer(own, std::nullopt), fresh);
  (void)before;
}

TEST(QuicPunchConfig, SharesThePeersStoreButNeverOffersATicket) {
  const auto own = testing::quic_test_key();
  const QuicKey peer = testing::quic_public_key(testing::quic_test_key());
  auto ordinary = *quic_client_config_for_peer(own, peer);
  auto punch = *quic_punch_client_config(own, peer);
  EXPECT_EQ(punch->resumption, QuicResumption::StoreOnly);
  EXPECT_EQ(punch->sessions, ordinary->sessions);
  // Checked after the punch configuration exists: the store is shared but the mode is not, so
  // making one must leave the peer's ordinary configuration able to resume.
  EXPECT_EQ(ordinary->resumption, QuicResumption::PerPeer);
}

TEST(ClientHelloReplayStore, RefusesRepeatsAndEverythingWhileFull) {
  ClientHelloReplayStore store(2);
  const std::vector<std::uint8_t> a = {1}, b = {2}, c = {3};
  const std::time_t now = 1000;
  EXPECT_TRUE(store.admit(a, now + 10, now));
  EXPECT_FALSE(store.admit(a, now + 10, now)) << "a repeat";
  EXPECT_TRUE(store.admit(b, now + 20, now));
  // Never seen before, yet refused: dropping b to make room would let b be replayed inside its
  // window.
  EXPECT_FALSE(store.admit(c, now + 20, now)) << "full";
  // Once a's window ended it makes room, and a may come again.
  EXPECT_TRUE(store.admit(c, now + 30, now + 10));
  // A window ends at its exact second: a left at 1010 to admit c, b leaves at 1020 to admit a, and
  // c and a remain.
  EXPECT_TRUE(store.admit(a, now + 40, now + 20));
  EXPECT_EQ(store.size(), 2u);
}

TEST(PeerSessionStore, TicketsAreUsedOnceNewestFirstAndBounded) {
  PeerSessionStore store(2);
  for (std::uint8_t i = 1; i <= 3; ++i) store.store(QuicTicket{{i}, {}, {}});
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.take()->session_data, std::vector<std::uint8_t>{3});
  EXPECT_EQ(store.take()->session_data, std::vector<std::uint8_t>{2});
  // Ticket 1 was dropped when the third was stored, so two takes empty the store.
  EXPECT_FALSE(store.take());
}

}  // namespace
}  // namespace orb::mesh
