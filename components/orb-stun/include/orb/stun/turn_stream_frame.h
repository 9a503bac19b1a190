// Cuts the byte stream of a TLS-over-TCP relay connection into whole STUN and ChannelData
// messages. A stream that is out of frame cannot be resynchronised (nothing marks where
// the next message starts), so the reader that gets the error ends the carrier.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "orb/stun/stun_message.h"

namespace orb::stun {

inline constexpr std::size_t kStreamBufferRoom = 16384;

// The bytes read from the stream and not yet taken as messages, oldest first.
using TurnStreamBuffer = std::vector<std::uint8_t>;

struct TurnStreamNeedMore {};
struct TurnStreamMessage {
  Bytes bytes;  // a ChannelData message with its fill bytes
};
// An I/O error of the invalid-data kind; `detail` names what broke the frame.
struct TurnStreamOutOfFrame {
  std::string detail;
  // "the TURN stream is out of frame: {detail}"
  std::string text() const;
};
using TurnStreamSplit = std::variant<TurnStreamNeedMore, TurnStreamMessage, TurnStreamOutOfFrame>;

TurnStreamBuffer turn_stream_buffer_new();
// Takes at most one message off the front; more bytes needed and a failure leave the
// buffer as it was.
TurnStreamSplit turn_stream_frame_split(TurnStreamBuffer& buffer);

}  // namespace orb::stun
