// Telling apart what a relay sends on an allocation: ChannelData (first byte 0x40 to
// 0x7F) for a peer's datagram on a channel, anything else a STUN message (a Data
// indication or an answer). A ChannelData message is checked for its frame here; the
// channel is resolved to a peer by the channel table.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "orb/mesh/turn/relay_upkeep.h"

namespace orb::mesh {

struct RelayChannelData {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> payload;  // within the message
};
// A ChannelData message of a wrong frame; never tried as STUN.
struct RelayChannelDataMalformed {};
// Not ChannelData: the STUN path.
struct RelayStunCandidate {};

using RelayFrame = std::variant<RelayChannelData, RelayChannelDataMalformed, RelayStunCandidate>;

// On TLS the message must be padded to a multiple of 4 exactly; on UDP the padding may
// be there or not. The channel must lie in 0x4000..0x7FFE.
RelayFrame turn_relay_frame(std::span<const std::uint8_t> message, RelayCarrierKind carrier);

}  // namespace orb::mesh
