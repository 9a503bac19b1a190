// The 32-byte Ed25519 identity key a peer proved on a connection: by the byte-stream
// handshake or by the QUIC transport's own handshake. Checkpoint rows, the replay window
// and incoming offers all hold it in this one form, so a key proven on one path compares
// equal to the same key proven on the other.
#pragma once

#include <array>
#include <cstdint>

namespace orb::share {

using PeerKey = std::array<std::uint8_t, 32>;

}  // namespace orb::share
