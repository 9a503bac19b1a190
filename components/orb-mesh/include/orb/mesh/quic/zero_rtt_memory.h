// The memory of the address each peer last completed a dial at, keyed by (own key, peer
// key): the connection strategy dials that address first, alone, so a repeated dial
// resumes its session with 0-RTT. At most 64 entries, least recently used out (a lookup
// counts as a use). Losing an entry only costs the next dial its head start.
//
// The QUIC stage owns one and the sender that confirms the stage's 0-RTT dials holds a
// handle to the same one, so a confirmation that fails forgets what the stage dialed.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "orb/mesh/quic/error.h"

namespace orb::mesh {

inline constexpr std::size_t kQuicZeroRttMemoryCapacity = 64;

class QuicZeroRttMemory {
 public:
  void remember(const QuicKey& own, const QuicKey& peer,
                const boost::asio::ip::udp::endpoint& address);
  std::optional<boost::asio::ip::udp::endpoint> lookup(const QuicKey& own, const QuicKey& peer);
  void forget(const QuicKey& own, const QuicKey& peer);

 private:
  std::mutex mutex_;
  std::uint64_t counter_ = 0;  // the last use stamp handed out
  std::map<std::pair<QuicKey, QuicKey>, std::pair<boost::asio::ip::udp::endpoint, std::uint64_t>>
      entries_;
};

}  // namespace orb::mesh
