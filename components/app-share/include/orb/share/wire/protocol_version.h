// What names this protocol and its release on the wire. Both framings begin with it: a
// stream frame's header and a QUIC control frame's header carry the magic and then the
// version, so a peer speaking something else, or another release of this protocol, is
// refused before any of its payload is read. Changing the version means that devices on
// the two releases refuse each other's transfers.
#pragma once

#include <cstdint>

namespace orb::share {

inline constexpr std::uint32_t kFrameMagic = 0x52465451;  // "QTFR" read as little-endian
inline constexpr std::uint16_t kFrameVersion = 9;

}  // namespace orb::share
