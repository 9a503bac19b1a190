/*
 * Takes whole messages off the front of a growing byte buffer. The caller appends what it reads
 * and calls the split repeatedly until it asks for more bytes or reports a broken frame. The first
 * byte selects the message class, and the length field gives the size to wait for.
 */
#include "orb/stun/turn_stream_frame.h"

#include <fmt/format.h>

#include "wire_bytes.h"

namespace orb::stun {

std::string TurnStreamOutOfFrame::text() const {
  return fmt::format("the TURN stream is out of frame: {}", detail);
}

TurnStreamBuffer turn_stream_buffer_new() {
  TurnStreamBuffer buffer;
  buffer.reserve(kStreamBufferRoom);
  return buffer;
}

TurnStreamSplit turn_stream_frame_split(TurnStreamBuffer& buffer) {
  if (buffer.empty()) return TurnStreamNeedMore{};
  const std::span<const std::uint8_t> bytes(buffer);
  std::size_t size = 0;
  // The top two bits separate the classes: 0x00 to 0x3F is STUN, 0x40 to 0x7F is ChannelData.
  switch (buffer[0] >> 6) {
    case 0b00:
      if (bytes.size() < kHeaderSize) return TurnStreamNeedMore{};
      if (read_u32(bytes, 4) != kMagicCookie) {
        return TurnStreamOutOfFrame{"a STUN header with no magic cookie"};
      }
      if (read_u16(bytes, 2) % 4 != 0) {
        return TurnStreamOutOfFrame{"a STUN length that is not a multiple of four"};
      }
      size = kHeaderSize + read_u16(bytes, 2);
      break;
    case 0b01:
      if (bytes.size() < 4) return TurnStreamNeedMore{};
      // The fill belongs to the frame on a stream: a length field of 5 takes 12 bytes.
      size = 4 + padded_to_four(read_u16(bytes, 2));
      break;
    default:
      return TurnStreamOutOfFrame{"a first byte that is neither class"};
  }
  if (bytes.size() < size) return TurnStreamNeedMore{};
  TurnStreamMessage message{
      Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size))};
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
  return message;
}

}  // namespace orb::stun
