// The process-wide memory of the address each peer last completed a dial at, keyed by
// (own key, peer key): the connection strategy dials that address first, alone, so a
// repeated dial resumes its session with 0-RTT. At most 64 entries, least recently used
// out (a lookup counts as a use). Losing an entry only costs the next dial its head
// start.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <optional>

#include "orb/mesh/quic/error.h"

namespace orb::mesh {

inline constexpr std::size_t kQuicZeroRttMemoryCapacity = 64;

void quic_zero_rtt_remember(const QuicKey& own, const QuicKey& peer,
                            const boost::asio::ip::udp::endpoint& address);
std::optional<boost::asio::ip::udp::endpoint> quic_zero_rtt_lookup(const QuicKey& own,
                                                                   const QuicKey& peer);
void quic_zero_rtt_forget(const QuicKey& own, const QuicKey& peer);
// Empties the memory; for tests.
void quic_zero_rtt_clear();

}  // namespace orb::mesh
