// One STUN message, under construction or parsed, and the operations that build and read
// it. Nothing here touches a socket or a clock; the only outside resource is the random
// generator behind transaction ids. A parse never fails loudly: bytes that are not a STUN
// message give nothing, and an attribute that runs past its message ends the walk with
// what was decoded so far, so callers word their own failure ("invalid STUN response").
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orb::stun {

using Bytes = std::vector<std::uint8_t>;
using SocketAddress = boost::asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, 12>;
using LongTermKey = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

// Message types, compared as whole 16-bit numbers.
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingIndication = 0x0011;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kAllocateRequest = 0x0003;
inline constexpr std::uint16_t kAllocateSuccess = 0x0103;
inline constexpr std::uint16_t kRefreshRequest = 0x0004;
inline constexpr std::uint16_t kCreatePermissionRequest = 0x0008;
inline constexpr std::uint16_t kCreatePermissionSuccess = 0x0108;
inline constexpr std::uint16_t kChannelBindRequest = 0x0009;
inline constexpr std::uint16_t kChannelBindSuccess = 0x0109;
inline constexpr std::uint16_t kSendIndication = 0x0016;
inline constexpr std::uint16_t kDataIndication = 0x0017;

// Attribute types.
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrChannelNumber = 0x000C;
inline constexpr std::uint16_t kAttrLifetime = 0x000D;
inline constexpr std::uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kAttrData = 0x0013;
inline constexpr std::uint16_t kAttrRealm = 0x0014;
inline constexpr std::uint16_t kAttrNonce = 0x0015;
inline constexpr std::uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kAttrRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrPriority = 0x0024;
inline constexpr std::uint16_t kAttrUseCandidate = 0x0025;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
inline constexpr std::uint16_t kAttrIceControlled = 0x8029;
inline constexpr std::uint16_t kAttrIceControlling = 0x802A;

inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::uint8_t kProtocolUdp = 17;

enum class AddressFamily : std::uint8_t { IPv4 = 0x01, IPv6 = 0x02 };

struct StunMessage {
  std::uint16_t message_type = 0;
  TransactionId transaction_id{};
  // The attributes appended so far, each padded, without the header; empty once parsed.
  Bytes body;

  std::optional<SocketAddress> mapped_address;
  std::optional<SocketAddress> xor_peer_address;
  std::optional<SocketAddress> xor_relayed_address;
  std::optional<std::uint32_t> lifetime;
  std::optional<std::uint16_t> error_code;
  std::optional<std::uint16_t> channel_number;
  std::optional<std::uint8_t> requested_family;
  std::optional<std::string> realm;
  std::optional<Bytes> nonce;
  std::optional<Bytes> data;
  // The connectivity-check attributes.
  std::optional<std::string> username;
  std::optional<std::uint32_t> priority;
  bool use_candidate = false;
  std::optional<std::uint64_t> ice_controlled;
  std::optional<std::uint64_t> ice_controlling;
};

// The long-term authentication state of an allocation. Only turn_auth_set_nonce changes
// it, and only its nonce; the builders read it.
struct TurnAllocationAuth {
  std::string user_name;
  std::string realm;
  Bytes nonce;
  LongTermKey key{};
  SocketAddress server;
};

StunMessage stun_message_new(std::uint16_t message_type);

StunMessage stun_add_lifetime(StunMessage message, std::uint32_t seconds);
StunMessage stun_add_xor_peer_address(StunMessage message, const SocketAddress& peer_address);
StunMessage stun_add_requested_transport(StunMessage message, std::uint8_t protocol);
StunMessage stun_add_requested_family(StunMessage message, AddressFamily family);
// Appends USERNAME, REALM, NONCE and MESSAGE-INTEGRITY; the last attribute operation
// before stun_message_finish, as anything after it would not be covered by the HMAC.
StunMessage stun_add_long_term_auth(StunMessage message, std::string_view user_name,
                                    std::string_view realm, std::span<const std::uint8_t> nonce,
                                    const LongTermKey& key);
StunMessage stun_add_username(StunMessage message, std::string_view user_name);
StunMessage stun_add_priority(StunMessage message, std::uint32_t priority);
StunMessage stun_add_use_candidate(StunMessage message);
StunMessage stun_add_ice_controlling(StunMessage message, std::uint64_t tie_breaker);
StunMessage stun_add_ice_controlled(StunMessage message, std::uint64_t tie_breaker);
StunMessage stun_add_xor_mapped_address(StunMessage message, const SocketAddress& address);
StunMessage stun_add_error_code(StunMessage message, std::uint16_t code, std::string_view reason);
// Appends MESSAGE-INTEGRITY keyed with a short-term password; like the long-term form it
// is the last attribute before stun_message_finish.
StunMessage stun_add_short_term_integrity(StunMessage message, std::string_view password);
// Appends FINGERPRINT and gives the bytes to send, header first.
Bytes stun_message_finish(StunMessage message);

// MD5 of "user:realm:password".
LongTermKey turn_long_term_key(std::string_view user_name, std::string_view realm,
                               std::string_view password);

std::optional<StunMessage> stun_message_parse(std::span<const std::uint8_t> bytes);

// Whether `bytes`, a whole message, carries a MESSAGE-INTEGRITY that `key` produced and,
// when it carries a FINGERPRINT after it, whether that is right too. False for a message
// without MESSAGE-INTEGRITY.
bool stun_integrity_is_valid(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key);

void turn_auth_set_nonce(TurnAllocationAuth& auth, std::span<const std::uint8_t> nonce);

}  // namespace orb::stun
