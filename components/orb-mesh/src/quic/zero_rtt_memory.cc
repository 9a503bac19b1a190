/*
 * Remembers the latest address for each pair of own and peer key, evicting the least recently used
 * pair when full; one mutex guards the map and the use counter.
 */
#include "orb/mesh/quic/zero_rtt_memory.h"

#include <algorithm>

namespace orb::mesh {

using boost::asio::ip::udp;

void QuicZeroRttMemory::remember(const QuicKey& own, const QuicKey& peer,
                                 const udp::endpoint& address) {
  std::lock_guard lock(mutex_);
  const std::uint64_t stamp = ++counter_;
  // A known pair gets its new address and stamp without growing the map.
  entries_[{own, peer}] = {address, stamp};
  while (entries_.size() > kQuicZeroRttMemoryCapacity) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    entries_.erase(oldest);
  }
}

std::optional<udp::endpoint> QuicZeroRttMemory::lookup(const QuicKey& own, const QuicKey& peer) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find({own, peer});
  if (found == entries_.end()) return std::nullopt;
  // A lookup counts as use and postpones eviction.
  found->second.second = ++counter_;
  return found->second.first;
}

void QuicZeroRttMemory::forget(const QuicKey& own, const QuicKey& peer) {
  std::lock_guard lock(mutex_);
  entries_.erase({own, peer});
}

}  // namespace orb::mesh
