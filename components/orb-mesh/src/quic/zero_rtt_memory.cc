#include "orb/mesh/quic/zero_rtt_memory.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace orb::mesh {
namespace {

using boost::asio::ip::udp;

struct ZeroRttMemory {
  std::mutex mutex;
  bool created = false;
  std::uint64_t counter = 0;
  std::map<std::pair<QuicKey, QuicKey>, std::pair<udp::endpoint, std::uint64_t>> entries;
};

ZeroRttMemory& zero_rtt_memory() {
  static ZeroRttMemory memory;
  return memory;
}

}  // namespace

void quic_zero_rtt_remember(const QuicKey& own, const QuicKey& peer, const udp::endpoint& address) {
  auto& memory = zero_rtt_memory();
  std::lock_guard lock(memory.mutex);
  if (!memory.created) {
    memory.created = true;
    memory.entries.clear();
    memory.counter = 0;
  }
  const std::uint64_t stamp = ++memory.counter;
  memory.entries[{own, peer}] = {address, stamp};
  while (memory.entries.size() > kQuicZeroRttMemoryCapacity) {
    auto oldest = std::min_element(memory.entries.begin(), memory.entries.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.second < b.second.second;
                                   });
    memory.entries.erase(oldest);
  }
}

std::optional<udp::endpoint> quic_zero_rtt_lookup(const QuicKey& own, const QuicKey& peer) {
  auto& memory = zero_rtt_memory();
  std::lock_guard lock(memory.mutex);
  if (!memory.created) return std::nullopt;
  auto found = memory.entries.find({own, peer});
  if (found == memory.entries.end()) return std::nullopt;
  found->second.second = ++memory.counter;
  return found->second.first;
}

void quic_zero_rtt_forget(const QuicKey& own, const QuicKey& peer) {
  auto& memory = zero_rtt_memory();
  std::lock_guard lock(memory.mutex);
  if (memory.created) memory.entries.erase({own, peer});
}

void quic_zero_rtt_clear() {
  auto& memory = zero_rtt_memory();
  std::lock_guard lock(memory.mutex);
  memory.created = false;
  memory.entries.clear();
  memory.counter = 0;
}

}  // namespace orb::mesh
