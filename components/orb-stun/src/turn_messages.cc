/*
 * Assembles the relay client's messages from the STUN building blocks and reads the Data
 * indication. Each STUN builder makes a new message, adds its own attributes, adds authentication
 * if it is a request, and finishes it. The indications go out without credentials. ChannelData is
 * not STUN: it has a 4-byte header and neither transaction id nor checksum.
 */
#include "orb/stun/turn_messages.h"

#include <algorithm>

#include "wire_bytes.h"

namespace orb::stun {
namespace {

// Has to be the last step before `stun_message_finish`: the HMAC covers only the attributes
// already in the body.
StunMessage with_auth(StunMessage message, const TurnAllocationAuth& auth) {
  return stun_add_long_term_auth(std::move(message), auth.user_name, auth.realm, auth.nonce,
                                 auth.key);
}

StunMessage with_channel_number(StunMessage message, std::uint16_t channel_number) {
  // The number fills the first two bytes and two zero bytes follow: 0x4001 becomes 40 01 00 00.
  const std::uint8_t value[4] = {static_cast<std::uint8_t>(channel_number >> 8),
                                 static_cast<std::uint8_t>(channel_number), 0, 0};
  append_attribute(message.body, kAttrChannelNumber, value);
  return message;
}

StunMessage with_data(StunMessage message, std::span<const std::uint8_t> data) {
  append_attribute(message.body, kAttrData, data);
  return message;
}

}  // namespace

Bytes turn_refresh_request_build(const TurnAllocationAuth& auth) {
  auto message = stun_add_lifetime(stun_message_new(kRefreshRequest), kRefreshLifetimeSeconds);
  return stun_message_finish(with_auth(std::move(message), auth));
}

Bytes turn_create_permission_build(const TurnAllocationAuth& auth,
                                   const SocketAddress& peer_address) {
  auto message =
      stun_add_xor_peer_address(stun_message_new(kCreatePermissionRequest), peer_address);
  return stun_message_finish(with_auth(std::move(message), auth));
}

Bytes turn_channel_bind_build(const TurnAllocationAuth& auth, const SocketAddress& peer_address,
                              std::uint16_t channel_number) {
  auto message = with_channel_number(stun_message_new(kChannelBindRequest), channel_number);
  message = stun_add_xor_peer_address(std::move(message), peer_address);
  return stun_message_finish(with_auth(std::move(message), auth));
}

Bytes turn_send_indication_build(const SocketAddress& peer_address,
                                 std::span<const std::uint8_t> data) {
  auto message = stun_add_xor_peer_address(stun_message_new(kSendIndication), peer_address);
  // The data goes in as one attribute, whose zero fill is not counted in its length, so the
  // receiver gets back the exact size.
  return stun_message_finish(with_data(std::move(message), data));
}

Bytes stun_binding_indication_build() {
  return stun_message_finish(stun_message_new(kBindingIndication));
}

std::array<std::uint8_t, 4> turn_channel_data_header(std::uint16_t channel_number, std::size_t length) {
  // Clamped before the narrowing cast, which would otherwise turn a length of 65536 into 0.
  const auto field = static_cast<std::uint16_t>(std::min<std::size_t>(length, 65535));
  return {static_cast<std::uint8_t>(channel_number >> 8), static_cast<std::uint8_t>(channel_number),
          static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field)};
}

Bytes turn_channel_data_build(std::uint16_t channel_number, std::span<const std::uint8_t> data,
                              bool pad) {
  Bytes out;
  const std::size_t padded = pad ? padded_to_four(data.size()) : data.size();
  out.reserve(4 + padded);
  // The header gets the unpadded size, which is how the reader tells data from fill.
  const auto header = turn_channel_data_header(channel_number, data.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  // Appends the fill, or nothing when `pad` is false. Five bytes with `pad` give a 12-byte
  // message: 4 of header, 5 of data, 3 zeros, and a length field of 5.
  out.resize(4 + padded, 0);
  return out;
}

std::optional<std::pair<SocketAddress, Bytes>> turn_data_indication_parse(
    std::span<const std::uint8_t> bytes) {
  auto message = stun_message_parse(bytes);
  // Both attributes are required, and an XOR peer address that could not be decoded counts as
  // absent.
  if (!message || message->message_type != kDataIndication || !message->xor_peer_address ||
      !message->data) {
    return std::nullopt;
  }
  return std::pair{*message->xor_peer_address, std::move(*message->data)};
}

}  // namespace orb::stun
