/*
 * Turns channel-open and acknowledge messages into bytes and back, with numbers in big-endian
 * order. An open message has a fixed 12-byte head: type at 0, channel type at 1, priority at 2,
 * reliability at 4, label length at 8 and protocol length at 10. The label and then the protocol
 * follow with no separator, so the two lengths alone tell where each ends.
 */
#include "orb/webrtc/dcep_message.h"

namespace orb::webrtc {
namespace {

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The caller must have checked that at + 1 lies inside the bytes; nothing is checked here.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> dcep_open_encode(const DcepOpen& open) {
  std::vector<std::uint8_t> out{kDcepOpen, open.channel_type};
  append_u16(out, open.priority);
  append_u16(out, static_cast<std::uint16_t>(open.reliability >> 16));
  append_u16(out, static_cast<std::uint16_t>(open.reliability));
  append_u16(out, static_cast<std::uint16_t>(open.label.size()));
  append_u16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<std::uint8_t> dcep_ack_encode() { return {kDcepAck}; }

tl::expected<DcepMessage, WebRtcError> dcep_message_parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return tl::unexpected(WebRtcError{"empty DCEP message"});
  // The first byte alone decides an acknowledgement; bytes after it are ignored.
  if (bytes[0] == kDcepAck) return DcepAck{};
  if (bytes[0] != kDcepOpen) return tl::unexpected(WebRtcError{"unknown DCEP message type"});
  if (bytes.size() < 12) return tl::unexpected(WebRtcError{"short DATA_CHANNEL_OPEN"});
  DcepOpen open;
  open.channel_type = bytes[1];
  open.priority = read_u16(bytes, 2);
  open.reliability = (std::uint32_t{read_u16(bytes, 4)} << 16) | read_u16(bytes, 6);
  const std::size_t label_length = read_u16(bytes, 8);
  const std::size_t protocol_length = read_u16(bytes, 10);
  // The lengths are widened to size_t, so the sum, at most 131082, cannot wrap. A 4-byte label
  // with an empty protocol needs 16 bytes; more than needed is accepted and the rest ignored.
  if (12 + label_length + protocol_length > bytes.size())
    return tl::unexpected(WebRtcError{"DATA_CHANNEL_OPEN label or protocol runs past its end"});
  open.label.assign(bytes.begin() + 12, bytes.begin() + 12 + static_cast<std::ptrdiff_t>(label_length));
  open.protocol.assign(bytes.begin() + 12 + static_cast<std::ptrdiff_t>(label_length),
                       bytes.begin() + 12 + static_cast<std::ptrdiff_t>(label_length + protocol_length));
  return open;
}

}  // namespace orb::webrtc
