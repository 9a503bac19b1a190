/*
 * Checks how ReplayWindow remembers delivered transfers: mark_delivered records an id under a peer
 * key, and seen asks whether that pair is on record. Each test builds its own window, so no state
 * passes between them. Two limits shape the expectations, one on ids per peer and one on peers; a
 * new entry beyond either pushes out an old one.
 */
#include "orb/share/quic/replay_window.h"

#include <gtest/gtest.h>

namespace orb::share {
namespace {

PeerKey peer(std::uint8_t n) {
  PeerKey key{};
  key[0] = n;
  key[31] = 0xAA;
  return key;
}

TransferIdBytes id(std::uint8_t n, std::uint8_t high = 0) {
  TransferIdBytes bytes{};
  bytes[15] = n;
  bytes[0] = high;
  return bytes;
}

TEST(ReplayWindow, UnknownPeersAreNotSeenAndNotAdded) {
  ReplayWindow window;
  EXPECT_FALSE(window.seen(peer(1), id(1)));
  EXPECT_EQ(window.peer_count(), 0u);
  window.mark_delivered(peer(1), id(1));
  window.mark_delivered(peer(1), id(1));
  EXPECT_TRUE(window.seen(peer(1), id(1)));
  EXPECT_FALSE(window.seen(peer(2), id(1)));
  EXPECT_EQ(window.peer_count(), 1u);
}

TEST(ReplayWindow, APeerKeepsItsNewestIdsOnly) {
  ReplayWindow window;
  // The inclusive bound marks one id more than the limit, so id 0 is pushed out. The limit must
  // stay below 255, or the 8-bit counter wraps and the loop never ends.
  for (std::uint8_t n = 0; n <= ReplayWindow::kMaxIdsPerPeer; ++n)
    window.mark_delivered(peer(1), id(n));
  EXPECT_FALSE(window.seen(peer(1), id(0)));
  for (std::uint8_t n = 1; n <= ReplayWindow::kMaxIdsPerPeer; ++n) {
    EXPECT_TRUE(window.seen(peer(1), id(n))) << int(n);
  }
}

TEST(ReplayWindow, TheLeastRecentlyUsedPeerIsForgottenFirst) {
  struct Case {
    const char* name;
    bool look_up_first_peer;  // a lookup counts as use
    std::uint8_t evicted;
  };
  const Case cases[] = {{"untouched first peer goes", false, 0},
                        {"looked-up first peer stays, the second goes", true, 1}};
  for (const auto& c : cases) {
    ReplayWindow window;
    for (std::uint8_t n = 0; n < ReplayWindow::kMaxPeers; ++n)
      window.mark_delivered(peer(n), id(n));
    if (c.look_up_first_peer) {
      EXPECT_TRUE(window.seen(peer(0), id(0)));
    }
    // Peer 200 must lie outside the range filled above, so kMaxPeers may not exceed 200; only then
    // is this a new peer that forces an eviction.
    window.mark_delivered(peer(200), id(9));
    EXPECT_EQ(window.peer_count(), ReplayWindow::kMaxPeers) << c.name;
    for (std::uint8_t n = 0; n < ReplayWindow::kMaxPeers; ++n) {
      EXPECT_EQ(window.seen(peer(n), id(n)), n != c.evicted) << c.name << " peer " << int(n);
    }
    EXPECT_TRUE(window.seen(peer(200), id(9))) << c.name;
  }
}

TEST(ReplayWindow, TheSameIdIsTrackedPerPeer) {
  ReplayWindow window;
  window.mark_delivered(peer(1), id(5, 1));
  window.mark_delivered(peer(2), id(5, 1));
  EXPECT_TRUE(window.seen(peer(1), id(5, 1)));
  EXPECT_TRUE(window.seen(peer(2), id(5, 1)));
  EXPECT_FALSE(window.seen(peer(3), id(5, 1)));
  EXPECT_FALSE(window.seen(peer(1), id(5, 2)));
}

}  // namespace
}  // namespace orb::share
