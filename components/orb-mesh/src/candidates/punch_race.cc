/*
 * Keeps the bookkeeping of a punch race without dialing or sleeping: the caller passes in the
 * time, dials the pairs it gets back and reports failures. Targets are only appended, so the
 * indices held by running dials stay valid.
 */
#include "orb/mesh/candidates/punch_race.h"

#include <fmt/format.h>

#include <algorithm>

namespace orb::mesh {

PunchRace::PunchRace(std::vector<SocketAddress> endpoint_addresses, std::optional<std::size_t> relayed,
                     PunchRaceTimes times)
    : endpoint_addresses_(std::move(endpoint_addresses)), relayed_(relayed), times_(times) {}

std::vector<PunchPair> PunchRace::pairs_for_new_targets(std::size_t first_new) {
  const std::vector<Candidate> fresh(targets_.begin() + static_cast<std::ptrdiff_t>(first_new), targets_.end());
  // The cap covers the whole race, not what is in flight, so a failed dial gives nothing back.
  const std::size_t budget = tried_ >= kQuicPunchPairCap ? 0 : kQuicPunchPairCap - tried_;
  auto pairs = quic_punch_pairs_limit(endpoint_addresses_, fresh, budget);
  // The limiter counts from the start of the new targets. With first_new at 3, its target 1
  // becomes 4 in the full list.
  for (auto& pair : pairs) pair.target += first_new;
  tried_ += pairs.size();
  in_flight_ += pairs.size();
  return pairs;
}

std::vector<PunchPair> PunchRace::begin(const std::vector<Candidate>& offered, time_point now) {
  offer(offered);
  return start(now);
}

void PunchRace::offer(const std::vector<Candidate>& offered) {
  quic_candidates_filter_offered(offered, targets_);
}

std::vector<PunchPair> PunchRace::start(time_point now) {
  deadline_ = now + times_.deadline;
  return pairs_for_new_targets(0);
}

std::vector<PunchPair> PunchRace::trickled(const std::vector<Candidate>& batch) {
  return trickle_pairs(trickle_filter(batch));
}

std::size_t PunchRace::trickle_filter(const std::vector<Candidate>& batch) {
  // Any answer restarts the quiet period, even one that adds no new target.
  quiet_deadline_.reset();
  return quic_candidates_filter_offered(batch, targets_);
}

std::vector<PunchPair> PunchRace::trickle_pairs(std::size_t first_new) {
  if (first_new >= targets_.size()) return {};
  return pairs_for_new_targets(first_new);
}

void PunchRace::dial_failed() {
  if (in_flight_ > 0) --in_flight_;
}

std::optional<PunchRace::time_point> PunchRace::wake_at(time_point now) {
  if (in_flight_ > 0) {
    quiet_deadline_.reset();
    return deadline_;
  }
  if (!trickle_open_) return std::nullopt;
  // Set only once per quiet spell, so repeated calls do not push it back.
  if (!quiet_deadline_) quiet_deadline_ = now + times_.quiet;
  return std::min(*quiet_deadline_, deadline_);
}

PunchRaceEnd PunchRace::end(time_point now) const {
  if (in_flight_ == 0 && !trickle_open_) return PunchRaceEnd::Exhausted;
  // Quiet is reported only if it falls strictly before the overall deadline; on a tie the deadline
  // is the reason given.
  if (in_flight_ == 0 && quiet_deadline_ && *quiet_deadline_ < deadline_ && now >= *quiet_deadline_)
    return PunchRaceEnd::WentQuiet;
  if (now >= deadline_) return PunchRaceEnd::Deadline;
  return PunchRaceEnd::Running;
}

std::optional<QuicCandidateKind> PunchRace::winner_kind(const PunchPair& pair) const {
  // The relay is checked first because the path is relayed whatever kind of target was dialed.
  if (relayed_ && pair.endpoint == *relayed_) return QuicCandidateKind::Relayed;
  if (pair.target < targets_.size()) return targets_[pair.target].kind;
  return std::nullopt;
}

std::string punch_race_failure_text(const PunchRace& race) {
  if (race.targets().empty()) return "the peer offered no candidate address worth dialing";
  if (race.tried() == 0) return "no local endpoint shares an address family with the peer's candidates";
  return fmt::format("none of the {} punch attempts completed a QUIC handshake", race.tried());
}

}  // namespace orb::mesh
