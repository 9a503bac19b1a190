// The per-address books of the Bluetooth LE backend at the instants where their
// answers change: the retry pause in whole seconds, the strict resolve time limit and
// peer timeout, and the cap on resolves in flight.
#include "discovery/ble/resolve_state.h"

#include <gtest/gtest.h>

namespace orb::mesh::ble {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the decisions and sweeps over ResolveState, whose books map an address to the time it was
// heard, began resolving or failed, or to its resolved device. ble_advertiser_decide records the
// hearing and books a resolve when it answers Start; ble_mark_failed or ble_mark_resolved then
// records the outcome, and ble_sweep_resolve_state ages the books. LastSeen keeps time per device
// id instead, and its expired ids have the type the sweep takes. Every call is handed its time as
// an offset from kStart, so the edges are exact and no test waits.
const Instant kStart = Instant{} + std::chrono::hours(1);
// Far above the small numbers used for the other addresses in the cap cases, so it cannot collide
// with them.
constexpr BleAddress kAddress = 0xAABBCCDDEEFF;
constexpr auto kPeerTimeout = seconds(30);

// Ids differ in the last byte alone, so equal arguments give equal ids and different ones give
// different ids.
proto::Uuid device(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[15] = n;
  return id;
}

TEST(BleAdvertiserDecide, AnswersByTheAddressBooks) {
  const struct {
    const char* name;
    // A plain function pointer, so the setup lambdas cannot capture and have to fill the state
    // from constants.
    void (*setup)(ResolveState&);
    rt::Clock::duration after;
    AdvertiserDecision expected;
  } cases[] = {
      {"new address", [](ResolveState&) {}, {}, AdvertiserDecision::Start},
      {"resolving", [](ResolveState& s) { s.in_flight[kAddress] = kStart; }, seconds(1),
       AdvertiserDecision::AlreadyResolving},
      {"resolved", [](ResolveState& s) { s.resolved[kAddress] = device(7); }, {}, AdvertiserDecision::Known},
      {"failed 119.999 s ago", [](ResolveState& s) { s.failed[kAddress] = kStart; },
       milliseconds(119999), AdvertiserDecision::CoolingDown},
      {"failed 120 s ago", [](ResolveState& s) { s.failed[kAddress] = kStart; }, seconds(120),
       AdvertiserDecision::Start},
      {"resolved wins over a pause", [](ResolveState& s) {
         // Both books hold the address, which fixes the order of the checks: a known device is
         // answered even while its failure is still fresh.
         s.failed[kAddress] = kStart;
         s.resolved[kAddress] = device(7);
       }, {}, AdvertiserDecision::Known},
      {"eight others in flight", [](ResolveState& s) {
         // Fills the books exactly to the cap with other addresses, so a new one is turned away.
         for (BleAddress a = 1; a <= kMaxResolvesInFlight; ++a) s.in_flight[a] = kStart;
       }, {}, AdvertiserDecision::TooManyResolving},
      {"seven others in flight", [](ResolveState& s) {
         // One short of the cap, so the resolve under test takes the last place and is still
         // allowed.
         for (BleAddress a = 1; a < kMaxResolvesInFlight; ++a) s.in_flight[a] = kStart;
       }, {}, AdvertiserDecision::Start},
  };
  for (const auto& c : cases) {
    ResolveState state;
    c.setup(state);
    // Taken before the call, because a Start adds the address to in_flight.
    const auto in_flight_before = state.in_flight.size();
    const Instant now = kStart + c.after;
    const auto outcome = ble_advertiser_decide(state, kAddress, now);
    EXPECT_EQ(outcome.decision, c.expected) << c.name;
    // The hearing is recorded whatever the answer, including for an address turned away at the cap
    // or still pausing.
    EXPECT_EQ(state.heard.at(kAddress), now) << c.name;
    if (c.expected == AdvertiserDecision::Known) {
      EXPECT_EQ(outcome.device_id, device(7)) << c.name;
    }
    // Start is the one answer that books a place; the others must leave the count as it was.
    const bool booked = c.expected == AdvertiserDecision::Start;
    EXPECT_EQ(state.in_flight.size(), in_flight_before + (booked ? 1 : 0)) << c.name;
  }
}

TEST(BleAdvertiserDecide, TwoAdvertisementsAtOnceStartOneResolve) {
  ResolveState state;
  EXPECT_EQ(ble_advertiser_decide(state, kAddress, kStart).decision, AdvertiserDecision::Start);
  // The second call comes at the same instant with nothing in between, so the booking has to
  // happen inside the first decision, not later in the caller.
  EXPECT_EQ(ble_advertiser_decide(state, kAddress, kStart).decision, AdvertiserDecision::AlreadyResolving);
}

TEST(BleAdvertiserDecide, NoCharacteristicIsPausedThenReadAgain) {
  ResolveState state;
  ASSERT_EQ(ble_advertiser_decide(state, kAddress, kStart).decision, AdvertiserDecision::Start);
  ble_mark_failed(state, kAddress, kStart + seconds(1));
  // A failure gives its place under the cap back at once, before the pause is over.
  EXPECT_FALSE(state.in_flight.contains(kAddress));
  // The pause counts from the failure at 1 s, not from the start: at 120 s only 119 s have passed,
  // and at 121 s the full 120 s have.
  EXPECT_EQ(ble_advertiser_decide(state, kAddress, kStart + seconds(120)).decision,
            AdvertiserDecision::CoolingDown);
  EXPECT_EQ(ble_advertiser_decide(state, kAddress, kStart + seconds(121)).decision,
            AdvertiserDecision::Start);
}

// The edges differ. A resolve is wedged only after more than 15 s, and a peer is forgotten only
// after more than the timeout, but a failure is dropped at exactly 120 s.
TEST(BleSweepResolveState, ChangesItsBooksAtTheExactInstants) {
  const struct {
    const char* name;
    void (*setup)(ResolveState&);
    rt::Clock::duration after;
    std::vector<proto::Uuid> expired;
    std::vector<BleAddress> wedged;
    // Whether kAddress must remain in each book after the sweep. A wedged resolve moves from
    // in_flight to failed, so it starts a pause.
    bool in_flight, failed, resolved, heard;
  } cases[] = {
      {"in flight 15 s", [](ResolveState& s) { s.in_flight[kAddress] = kStart; }, seconds(15), {}, {},
       true, false, false, false},
      {"in flight just over 15 s", [](ResolveState& s) { s.in_flight[kAddress] = kStart; },
       seconds(15) + milliseconds(1), {}, {kAddress}, false, true, false, false},
      {"failed 119.999 s ago", [](ResolveState& s) { s.failed[kAddress] = kStart; },
       milliseconds(119999), {}, {}, false, true, false, false},
      {"failed 120 s ago", [](ResolveState& s) { s.failed[kAddress] = kStart; }, seconds(120), {}, {},
       false, false, false, false},
      {"heard at the peer timeout", [](ResolveState& s) {
         s.heard[kAddress] = kStart;
         s.resolved[kAddress] = device(7);
       }, kPeerTimeout, {}, {}, false, false, true, true},
      {"heard just over the peer timeout", [](ResolveState& s) {
         s.heard[kAddress] = kStart;
         s.resolved[kAddress] = device(7);
       }, kPeerTimeout + milliseconds(1), {}, {}, false, false, false, false},
      {"its device expired", [](ResolveState& s) {
         // An expired device loses its resolved entry while heard stays, since the address was
         // heard 1 s ago; its next advertisement can then lead to a new resolve.
         s.heard[kAddress] = kStart;
         s.resolved[kAddress] = device(7);
       }, seconds(1), {device(7)}, {}, false, false, false, true},
      {"another device expired", [](ResolveState& s) {
         s.heard[kAddress] = kStart;
         s.resolved[kAddress] = device(7);
       }, seconds(1), {device(8)}, {}, false, false, true, true},
  };
  for (const auto& c : cases) {
    ResolveState state;
    c.setup(state);
    // The sweep changes the state and returns the wedged addresses, so it runs before the books
    // are inspected.
    EXPECT_EQ(ble_sweep_resolve_state(state, kStart + c.after, c.expired, kPeerTimeout), c.wedged) << c.name;
    EXPECT_EQ(state.in_flight.contains(kAddress), c.in_flight) << c.name;
    EXPECT_EQ(state.failed.contains(kAddress), c.failed) << c.name;
    EXPECT_EQ(state.resolved.contains(kAddress), c.resolved) << c.name;
    EXPECT_EQ(state.heard.contains(kAddress), c.heard) << c.name;
  }
}

TEST(BleSweepResolveState, WedgedResolveIsReportedOnceAndALateSuccessStillResolves) {
  ResolveState state;
  ASSERT_EQ(ble_advertiser_decide(state, kAddress, kStart).decision, AdvertiserDecision::Start);
  const auto late = kStart + seconds(16);
  EXPECT_EQ(ble_sweep_resolve_state(state, late, {}, kPeerTimeout), std::vector<BleAddress>{kAddress});
  // The first sweep at 16 s has already taken the address out of in_flight, so the next has
  // nothing left to report.
  EXPECT_TRUE(ble_sweep_resolve_state(state, late + kSweepPeriod, {}, kPeerTimeout).empty());
  // The success arrives after the resolve was given up and booked as failed; it must still win, or
  // the peer would stay unknown for the rest of the pause.
  ble_mark_resolved(state, kAddress, device(7));
  const auto outcome = ble_advertiser_decide(state, kAddress, late + kSweepPeriod);
  EXPECT_EQ(outcome.decision, AdvertiserDecision::Known);
  EXPECT_EQ(outcome.device_id, device(7));
}

TEST(BleLastSeen, ExpiresStrictlyAfterThePeerTimeoutAndOnlyOnce) {
  LastSeen last_seen{{}, kPeerTimeout};
  EXPECT_FALSE(last_seen.touch(device(1), kStart));
  // True means the id was already present, false that it is new.
  EXPECT_TRUE(last_seen.touch(device(1), kStart));  // a second address, same id
  EXPECT_FALSE(last_seen.touch(device(2), kStart + seconds(10)));
  EXPECT_TRUE(last_seen.expire(kStart + kPeerTimeout).empty());
  // Device 1 is now 30.001 s old and goes; device 2, touched at 10 s, is 20.001 s old and stays.
  EXPECT_EQ(last_seen.expire(kStart + kPeerTimeout + milliseconds(1)), std::vector<proto::Uuid>{device(1)});
  // Device 1 was removed when it was reported, so it is not returned again, and device 2 is 23 s
  // old.
  EXPECT_TRUE(last_seen.expire(kStart + kPeerTimeout + seconds(3)).empty());
  EXPECT_FALSE(last_seen.touch(device(1), kStart + seconds(40)));  // back: found again
}

}  // namespace
}  // namespace orb::mesh::ble
