// The finished messages the relay client sends on an allocation (Refresh, CreatePermission,
// ChannelBind, Send indication, the keepalive Binding indication, ChannelData) and the
// Data-indication read. Each STUN builder draws a fresh transaction id; none can fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "orb/stun/stun_message.h"

namespace orb::stun {

inline constexpr std::uint32_t kRefreshLifetimeSeconds = 600;

Bytes turn_refresh_request_build(const TurnAllocationAuth& auth);
Bytes turn_create_permission_build(const TurnAllocationAuth& auth,
                                   const SocketAddress& peer_address);
Bytes turn_channel_bind_build(const TurnAllocationAuth& auth, const SocketAddress& peer_address,
                              std::uint16_t channel_number);
Bytes turn_send_indication_build(const SocketAddress& peer_address,
                                 std::span<const std::uint8_t> data);
Bytes stun_binding_indication_build();
// `pad` on a stream carrier (zero fill to a multiple of 4), not on UDP; the length field
// keeps the unpadded length and saturates at 65535.
Bytes turn_channel_data_build(std::uint16_t channel_number, std::span<const std::uint8_t> data,
                              bool pad);
// The 4 bytes of a ChannelData message in front of `length` bytes of data (UDP: nothing
// follows the data, so these and the data are the whole message).
std::array<std::uint8_t, 4> turn_channel_data_header(std::uint16_t channel_number, std::size_t length);

// (peer, data) of a Data indication, or nothing for anything else.
std::optional<std::pair<SocketAddress, Bytes>> turn_data_indication_parse(
    std::span<const std::uint8_t> bytes);

}  // namespace orb::stun
