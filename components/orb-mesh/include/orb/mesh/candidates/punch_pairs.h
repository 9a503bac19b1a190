// Which (local endpoint, peer candidate) pairs a punch dials: in passes, each endpoint
// in order with its first target of its own address family, then each with its second,
// and so on, until the budget is spent. A plain function of the endpoints' local
// addresses, so the order is the same wherever the endpoints come from.
#pragma once

#include <cstddef>
#include <vector>

#include "orb/mesh/candidates/candidate_messages.h"

namespace orb::mesh {

// At most this many pairs are dialed over one punch, trickled candidates included.
inline constexpr std::size_t kQuicPunchPairCap = 32;

struct PunchPair {
  std::size_t endpoint = 0;  // index into the endpoints' local addresses
  std::size_t target = 0;    // index into the targets
  bool operator==(const PunchPair&) const = default;
};

// The pairs for `endpoint_addresses` (each endpoint's local address, in set order) and
// `targets`, at most `budget` of them; a cut list is logged at debug level. Never fails;
// empty when no endpoint shares a family with any target or the budget is 0.
std::vector<PunchPair> quic_punch_pairs_limit(const std::vector<SocketAddress>& endpoint_addresses,
                                              const std::vector<Candidate>& targets, std::size_t budget);

}  // namespace orb::mesh
