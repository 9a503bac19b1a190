/*
 * Sorts one message from the relay by its first byte: 0x40 to 0x7F is taken as ChannelData and
 * checked, and the rest, an empty message included, is left to the STUN parser. The payload
 * returned is a view into the message, so it lasts only as long as that buffer.
 */
#include "orb/mesh/turn/relay_demux.h"

#include "orb/mesh/turn/relay_channel_table.h"

namespace orb::mesh {

namespace {

constexpr std::size_t kChannelDataHeader = 4;

std::uint16_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

RelayFrame turn_relay_frame(std::span<const std::uint8_t> message, RelayCarrierKind carrier) {
  if (message.empty() || message[0] < 0x40 || message[0] > 0x7F) return RelayStunCandidate{};
  if (message.size() < kChannelDataHeader) return RelayChannelDataMalformed{};
  const std::uint16_t channel = big_endian(message, 0);
  if (channel < kFirstChannelNumber || channel > kLastChannelNumber) {
    return RelayChannelDataMalformed{};
  }
  const std::size_t data = big_endian(message, 2);
  // Rounds up to a multiple of four: 5 data bytes pad to 8, so TLS needs exactly 12 bytes in all,
  // while other carriers may send 9 to 12.
  const std::size_t padded = (data + 3) / 4 * 4;
  const std::size_t length = message.size();
  const bool framed = carrier == RelayCarrierKind::Tls
                          ? length == kChannelDataHeader + padded
                          : length >= kChannelDataHeader + data && length <= kChannelDataHeader + padded;
  if (!framed) return RelayChannelDataMalformed{};
  return RelayChannelData{channel, message.subspan(kChannelDataHeader, data)};
}

}  // namespace orb::mesh
