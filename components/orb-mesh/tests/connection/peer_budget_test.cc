// Per-peer dial and punch budgets: a window that starts at the first admission, the
// limit within it, a fresh window once it has run out, and peers counted apart.
#include <gtest/gtest.h>

#include "orb/mesh/connection/peer_budget.h"
#include "orb/rt/clock.h"

namespace orb::mesh {
namespace {

using namespace std::chrono_literals;

proto::Uuid peer(std::uint8_t seed) {
  proto::Uuid id = proto::uuid_new_v4();  // the process-wide tables outlive each test
  id.bytes[0] = seed;
  return id;
}

TEST(PeerBudget, SeventeenthDialWithinTheWindowIsRefusedUntilItRestarts) {
  rt::ManualClock clock;
  const auto id = peer(1);
  for (int dial = 0; dial < 16; ++dial) {
    EXPECT_TRUE(dial_budget_admit(id, clock.now())) << dial;
    clock.advance(1s);
  }
  clock.advance(13s);  // 29 s after the first admission
  EXPECT_FALSE(dial_budget_admit(id, clock.now()));
  EXPECT_FALSE(dial_budget_admit(id, clock.now() + 999ms));
  clock.advance(1s);  // the window began 30 s ago: a new one starts at 0
  EXPECT_TRUE(dial_budget_admit(id, clock.now()));
  for (int dial = 1; dial < 16; ++dial)
    EXPECT_TRUE(dial_budget_admit(id, clock.now()));
  EXPECT_FALSE(dial_budget_admit(id, clock.now()));
}

TEST(PeerBudget, PunchesStopAtThirteen) {
  rt::ManualClock clock;
  const auto id = peer(2);
  for (int punch = 0; punch < 13; ++punch)
    EXPECT_TRUE(punch_budget_admit(id, clock.now()));
  EXPECT_FALSE(punch_budget_admit(id, clock.now()));
  // The two budgets are kept apart: punching used none of the dials.
  for (int dial = 0; dial < 16; ++dial)
    EXPECT_TRUE(dial_budget_admit(id, clock.now()));
}

TEST(PeerBudget, PeersCountApart) {
  rt::ManualClock clock;
  const auto first = peer(3);
  const auto second = peer(4);
  for (int dial = 0; dial < 16; ++dial)
    EXPECT_TRUE(dial_budget_admit(first, clock.now()));
  EXPECT_FALSE(dial_budget_admit(first, clock.now()));
  EXPECT_TRUE(dial_budget_admit(second, clock.now()));
}

TEST(PeerBudget, RefusalsDoNotCountAndOldWindowsAreForgotten) {
  PeerBudget budget(30s, 2);
  const rt::Clock::time_point start{};
  const auto id = peer(5);
  EXPECT_TRUE(budget.admit(id, start));
  EXPECT_TRUE(budget.admit(id, start + 10s));
  for (int refused = 0; refused < 5; ++refused)
    EXPECT_FALSE(budget.admit(id, start + 20s));
  EXPECT_TRUE(budget.admit(id, start + 30s));  // refusals did not stretch the window
  EXPECT_TRUE(budget.admit(peer(6), start + 30s));
  EXPECT_EQ(budget.tracked_peers(), 2u);
  EXPECT_TRUE(budget.admit(peer(7), start + 61s));
  EXPECT_EQ(budget.tracked_peers(), 1u);  // both earlier windows ran out
}

}  // namespace
}  // namespace orb::mesh
