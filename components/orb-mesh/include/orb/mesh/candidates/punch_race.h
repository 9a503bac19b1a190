// The decisions of one punch race, apart from its sockets: which pairs to dial first and
// after each trickled batch (one budget of 32 pairs over the race, one cap of 20
// targets), when the race stops waiting (its deadline, or the quiet wait once nothing is
// in flight while more candidates were promised), how it ended, and the kind of the
// candidate that won. The task that dials and reads the trickle feeds it what happens
// and sleeps until `wake_at`; times are the caller's clock readings.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orb/mesh/candidates/punch_pairs.h"

namespace orb::mesh {

struct PunchRaceTimes {
  // From the first dial to the end of the race.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
  // How long a race with nothing in flight waits for a promised increment.
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(3);
};

enum class PunchRaceEnd {
  Running,
  // Nothing in flight and nothing more to come.
  Exhausted,
  // Nothing in flight, and the promised increment did not come in the quiet wait.
  WentQuiet,
  Deadline,
};

class PunchRace {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // `endpoint_addresses`: each endpoint's local address in set order; `relayed`: the
  // index of the endpoint on a relay, if any.
  PunchRace(std::vector<SocketAddress> endpoint_addresses, std::optional<std::size_t> relayed,
            PunchRaceTimes times = {});

  // Filters `offered` into the targets and gives the first pairs; the deadline starts now.
  std::vector<PunchPair> begin(const std::vector<Candidate>& offered, time_point now);
  // begin in two steps, for a caller that admits the targets before it dials: the
  // filter, then the first pairs with the deadline starting at `now`.
  void offer(const std::vector<Candidate>& offered);
  std::vector<PunchPair> start(time_point now);
  // A trickled batch: its new targets' pairs within what is left of the budget. Any
  // batch, even one that adds nothing, ends a quiet wait.
  std::vector<PunchPair> trickled(const std::vector<Candidate>& batch);
  // trickled in two steps: the filter (the new targets are those from the returned
  // index on), then their pairs.
  std::size_t trickle_filter(const std::vector<Candidate>& batch);
  std::vector<PunchPair> trickle_pairs(std::size_t first_new);
  void trickle_closed() { trickle_open_ = false; }
  // A dial ended without a connection.
  void dial_failed();

  // When the caller is to wake up if nothing else happens, or none when the race is over
  // (see `end`). A quiet wait starts at the first call that finds nothing in flight.
  std::optional<time_point> wake_at(time_point now);
  // How the race stands at `now` (after the caller woke at `wake_at`).
  PunchRaceEnd end(time_point now) const;

  // The winning pair's kind: Relayed from the relayed endpoint, else its target's kind
  // (none when the address is not a target).
  std::optional<QuicCandidateKind> winner_kind(const PunchPair& pair) const;

  const std::vector<Candidate>& targets() const { return targets_; }
  const SocketAddress& endpoint_address(std::size_t index) const { return endpoint_addresses_.at(index); }
  bool trickle_open() const { return trickle_open_; }
  std::size_t tried() const { return tried_; }
  std::size_t in_flight() const { return in_flight_; }

 private:
  std::vector<PunchPair> pairs_for_new_targets(std::size_t first_new);

  std::vector<SocketAddress> endpoint_addresses_;
  std::optional<std::size_t> relayed_;
  PunchRaceTimes times_;
  std::vector<Candidate> targets_;
  std::size_t tried_ = 0;
  std::size_t in_flight_ = 0;
  bool trickle_open_ = true;
  time_point deadline_{};
  std::optional<time_point> quiet_deadline_;
};

// The race's failure texts: no target, no pair, or every pair failed.
std::string punch_race_failure_text(const PunchRace& race);

}  // namespace orb::mesh
