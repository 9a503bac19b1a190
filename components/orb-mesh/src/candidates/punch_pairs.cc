/*
 * Chooses which endpoint and target pairs to dial within a budget, matching address families and
 * sharing the budget among endpoints.
 */
#include "orb/mesh/candidates/punch_pairs.h"

#include <algorithm>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {

std::vector<PunchPair> quic_punch_pairs_limit(const std::vector<SocketAddress>& endpoint_addresses,
                                              const std::vector<Candidate>& targets, std::size_t budget) {
  // Each endpoint's targets of its family, in target order.
  std::vector<std::vector<std::size_t>> reachable(endpoint_addresses.size());
  std::size_t passes = 0;
  std::size_t all = 0;
  for (std::size_t e = 0; e < endpoint_addresses.size(); ++e) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (targets[t].addr.is_v6() == endpoint_addresses[e].is_v6()) reachable[e].push_back(t);
    }
    passes = std::max(passes, reachable[e].size());
    all += reachable[e].size();
  }
  std::vector<PunchPair> pairs;
  pairs.reserve(std::min(all, budget));
  // Each pass takes one target per endpoint, so a small budget is not spent on the first endpoint
  // alone. Two endpoints that each reach targets 0, 1 and 2, with a budget of 4, give (0,0),
  // (1,0), (0,1), (1,1). A zero budget gives no pairs.
  for (std::size_t pass = 0; pass < passes && pairs.size() < budget; ++pass) {
    for (std::size_t e = 0; e < reachable.size() && pairs.size() < budget; ++e) {
      if (pass < reachable[e].size()) pairs.push_back(PunchPair{e, reachable[e][pass]});
    }
  }
  if (pairs.size() < all) {
    log::emit(log::Level::Debug, kQuicLogTarget, "more punch pairs than this device will dial at once",
              {{"endpoints", endpoint_addresses.size()},
               {"targets", targets.size()},
               {"budget", budget},
               {"cap", kQuicPunchPairCap}});
  }
  return pairs;
}

}  // namespace orb::mesh
