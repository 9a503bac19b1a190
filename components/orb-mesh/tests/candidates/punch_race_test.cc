// The punch race's decisions on a scripted timeline: which pairs it dials, when it stops
// waiting (the deadline, the quiet wait for a promised increment), how it ends, and the
// kind of a winner.
#include "orb/mesh/candidates/punch_race.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orb::mesh {
namespace {

using namespace std::chrono_literals;
using Kind = QuicCandidateKind;
using time_point = PunchRace::time_point;

// Drives PunchRace by hand, without a clock, a socket or a timer: the tests pass the time in and
// report failed dials and trickled batches themselves. begin and trickled return the pairs to
// dial, dial_failed and trickle_closed take away things to wait for, wake_at gives the next moment
// to look again, and end tells whether and how the race is over. All times are offsets from this
// one start, so the expected moments are exact.
const time_point t0{std::chrono::seconds(1000)};

Candidate candidate(const std::string& addr, Kind kind = Kind::Host) { return {*socket_address_parse(addr), kind}; }

std::vector<Candidate> v4(int first, int count) {
  std::vector<Candidate> list;
  for (int i = first; i < first + count; ++i) list.push_back(candidate("198.19.1." + std::to_string(i) + ":40600"));
  return list;
}

std::vector<SocketAddress> endpoints(std::initializer_list<const char*> texts) {
  std::vector<SocketAddress> list;
  for (const char* text : texts) list.push_back(*socket_address_parse(text));
  return list;
}

const auto kTwoV4 = endpoints({"198.18.0.2:50000", "198.18.0.3:50000"});

TEST(PunchRace, EndsAtOnceWhenNothingIsLeftToWaitFor) {
  struct Case {
    const char* name;
    std::vector<Candidate> offered;
    std::vector<SocketAddress> endpoints;
    std::size_t tried;
    std::string text;
  };
  const Case cases[] = {
      {"all undialable", {candidate("127.0.0.1:5000"), candidate("198.19.1.1:0")}, kTwoV4, 0,
       "the peer offered no candidate address worth dialing"},
      {"IPv6 targets, IPv4 endpoints", {candidate("[fd00::9]:5000")}, kTwoV4, 0,
       "no local endpoint shares an address family with the peer's candidates"},
      {"every dial failed", v4(1, 3), kTwoV4, 6, "none of the 6 punch attempts completed a QUIC handshake"},
  };
  for (const auto& each : cases) {
    PunchRace race(each.endpoints, std::nullopt);
    const auto pairs = race.begin(each.offered, t0);
    EXPECT_EQ(pairs.size(), each.tried) << each.name;
    // Without this the race would still expect increments and, once idle, sit out the quiet wait
    // instead of ending as Exhausted.
    race.trickle_closed();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // While a dial is pending the wake-up is the deadline, whatever time is passed in.
      EXPECT_EQ(race.wake_at(t0 + 100ms), t0 + 10s) << each.name;
      race.dial_failed();
    }
    // No wake-up time means nothing is left to wait for: no dial is pending and no increment can
    // come.
    EXPECT_EQ(race.wake_at(t0 + 200ms), std::nullopt) << each.name;
    EXPECT_EQ(race.end(t0 + 200ms), PunchRaceEnd::Exhausted) << each.name;
    EXPECT_EQ(punch_race_failure_text(race), each.text) << each.name;
  }
}

TEST(PunchRace, APromisedIncrementIsWaitedForThreeSecondsEachTimeButNeverPastTheDeadline) {
  PunchRace race(kTwoV4, std::nullopt);
  EXPECT_TRUE(race.begin({}, t0).empty());
  EXPECT_EQ(race.wake_at(t0), t0 + 3s);
  // Increments that add nothing still restart the quiet wait.
  for (auto at : {2s, 4s, 6s}) {
    EXPECT_EQ(race.end(t0 + at), PunchRaceEnd::Running);
    EXPECT_TRUE(race.trickled({candidate("127.0.0.1:1")}).empty());
    // trickled takes no time, so the new wait counts from the time given to the next wake_at. At 2
    // s it moves to 5 s, which is why the race still runs at 4 s; then to 7 s, and then to 9 s.
    EXPECT_EQ(race.wake_at(t0 + at), t0 + at + 3s);
  }
  EXPECT_TRUE(race.trickled({}).empty());
  // 8 s plus the 3 s wait would be 11 s, so the deadline at 10 s bounds it.
  EXPECT_EQ(race.wake_at(t0 + 8s), t0 + 10s);
  EXPECT_EQ(race.end(t0 + 10s), PunchRaceEnd::Deadline);

  PunchRace quiet(kTwoV4, std::nullopt);
  quiet.begin({}, t0);
  EXPECT_EQ(quiet.wake_at(t0), t0 + 3s);
  EXPECT_EQ(quiet.wake_at(t0 + 1s), t0 + 3s);  // the quiet wait is not pushed back by waking
  EXPECT_EQ(quiet.end(t0 + 3s), PunchRaceEnd::WentQuiet);
  EXPECT_EQ(punch_race_failure_text(quiet), "the peer offered no candidate address worth dialing");
}

TEST(PunchRace, ATrickledBatchIsDialedAndTheQuietWaitBeginsAnewWhenItFails) {
  PunchRace race(kTwoV4, std::nullopt);
  race.begin({}, t0);
  EXPECT_EQ(race.wake_at(t0), t0 + 3s);
  const auto pairs = race.trickled(v4(1, 1));
  ASSERT_EQ(pairs, (std::vector<PunchPair>{{0, 0}, {1, 0}}));
  // Two pending dials suspend the quiet wait, leaving the deadline as the next wake-up.
  EXPECT_EQ(race.wake_at(t0 + 2s), t0 + 10s);
  race.dial_failed();
  race.dial_failed();
  // Both dials have to be reported failed before the race is idle again. The wait then runs from
  // this call, 4 s + 3 s, and not from the batch.
  EXPECT_EQ(race.wake_at(t0 + 4s), t0 + 7s);
  EXPECT_EQ(race.end(t0 + 7s), PunchRaceEnd::WentQuiet);
  EXPECT_EQ(punch_race_failure_text(race), "none of the 2 punch attempts completed a QUIC handshake");
}

TEST(PunchRace, ThePairBudgetHoldsOverTheWholeRace) {
  PunchRace race(kTwoV4, std::nullopt);
  // 10 targets on 2 endpoints take 20 pairs, and the next 4 targets take 8 more, which leaves 4 of
  // the 32.
  EXPECT_EQ(race.begin(v4(1, 10), t0).size(), 20u);
  EXPECT_EQ(race.trickled(v4(11, 4)).size(), 8u);
  EXPECT_EQ(race.trickled(v4(15, 4)).size(), 4u);  // 32 - 28: the last batch is cut
  EXPECT_EQ(race.trickled(v4(19, 2)).size(), 0u);
  EXPECT_EQ(race.tried(), 32u);
  // Targets are counted even when no pair is left for them: 10 + 4 + 4 + 2 reaches the cap of 20.
  EXPECT_EQ(race.targets().size(), 20u);
  EXPECT_EQ(race.trickled(v4(21, 2)).size(), 0u);  // past the target cap
  EXPECT_EQ(race.targets().size(), 20u);
}

TEST(PunchRace, ADialStillPendingAtTheDeadlineEndsTheRace) {
  struct Case {
    const char* name;
    PunchRaceTimes times;
    bool trickle_open;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"dialer", {}, true, 10000ms},
      {"punch-back", {700ms, 3s}, false, 700ms},
  };
  for (const auto& each : cases) {
    PunchRace race(kTwoV4, std::nullopt, each.times);
    ASSERT_EQ(race.begin(v4(1, 1), t0).size(), 2u);
    if (!each.trickle_open) race.trickle_closed();
    // One of the two dials stays pending, so neither row can end as Exhausted, and the dialer
    // row's open trickle starts no quiet wait.
    race.dial_failed();
    EXPECT_EQ(race.wake_at(t0 + 50ms), t0 + each.deadline) << each.name;
    EXPECT_EQ(race.end(t0 + each.deadline - 1ms), PunchRaceEnd::Running) << each.name;
    // The deadline is inclusive: the race runs at 699 ms and is over at 700 ms.
    EXPECT_EQ(race.end(t0 + each.deadline), PunchRaceEnd::Deadline) << each.name;
    EXPECT_EQ(punch_race_failure_text(race), "none of the 2 punch attempts completed a QUIC handshake");
  }
}

TEST(PunchRace, AWinnerFromTheRelayedEndpointIsRelayed) {
  // The second argument is the index of the relayed endpoint. A win from it is Relayed whatever
  // kind the target was offered with, a win from endpoint 0 keeps the target's kind, and a target
  // index past the list (5 of 1) has no kind.
  PunchRace race(endpoints({"198.18.0.2:50000", "198.19.0.3:49152"}), std::size_t{1});
  race.begin({candidate("198.19.1.1:40600", Kind::ServerReflexive)}, t0);
  EXPECT_EQ(race.winner_kind({0, 0}), Kind::ServerReflexive);
  EXPECT_EQ(race.winner_kind({1, 0}), Kind::Relayed);
  EXPECT_EQ(race.winner_kind({0, 5}), std::nullopt);
}

}  // namespace
}  // namespace orb::mesh
