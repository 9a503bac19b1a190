// The two messages of the data channel establishment protocol, carried with PPID 50 on
// the stream of the channel they open: DATA_CHANNEL_OPEN (0x03) with the channel type,
// priority, reliability parameter, label and protocol, and DATA_CHANNEL_ACK (0x02).
// The parse refuses a short message or lengths that run past its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/webrtc/webrtc_error.h"

namespace orb::webrtc {

inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kDcepOpen = 0x03;
inline constexpr std::uint8_t kDcepAck = 0x02;

// Channel types: reliable, and the partially reliable ones by retransmissions and by
// lifetime; 0x80 is the unordered bit.
inline constexpr std::uint8_t kChannelReliable = 0x00;
inline constexpr std::uint8_t kChannelPartialRetransmit = 0x01;
inline constexpr std::uint8_t kChannelPartialLifetime = 0x02;
inline constexpr std::uint8_t kChannelUnorderedBit = 0x80;

struct DcepOpen {
  std::uint8_t channel_type = kChannelReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

std::vector<std::uint8_t> dcep_open_encode(const DcepOpen& open);
std::vector<std::uint8_t> dcep_ack_encode();
tl::expected<DcepMessage, WebRtcError> dcep_message_parse(std::span<const std::uint8_t> bytes);

}  // namespace orb::webrtc
