// The messages of the signaling WebSocket: the texts this device sends (register, ping,
// the proof of its key), the records it reads out of what the server sends (a peer that
// came online, a peer that joined a PIN room) and the events the client fans out to the
// rest of the service. Everything here is a pure function over values.
//
// Outgoing objects are JSON value trees, so their members are written in ascending
// byte order of their keys at every depth; optional members are left out, never
// written as null. When reading, a member of the wrong JSON type counts as missing;
// device and user ids are read in any standard UUID text form and always written
// hyphenated in lower case; byte strings are strict standard base64.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/signaling/config.h"
#include "orb/proto/json_value.h"
#include "orb/proto/uuid.h"

namespace orb::mesh {

// The ping of every ping tick: exactly these 15 bytes.
inline constexpr std::string_view kSignalingPingText = R"({"type":"ping"})";
// The platform every register message names.
inline constexpr std::string_view kSignalingPlatform = "linux";

// A device the server announced online (the top-level members of "peer_online").
struct SignalingPeer {
  proto::Uuid device_id;
  std::string display_name;                           // "" when missing
  std::optional<std::vector<std::uint8_t>> public_key;  // any decoded length
  std::vector<std::string> transfer_addrs;            // the string elements, in order
  bool own_device = false;
  std::optional<std::string> platform;
  std::optional<std::string> device_type;
  bool quic = false;
  bool available = true;
  bool operator==(const SignalingPeer&) const = default;
};

// A device that joined this device's PIN room (the "peer" of "pin_peer_joined" and of
// the pin_join reply).
struct PinPeer {
  proto::Uuid device_id;
  std::string display_name;  // "Unknown" when missing
  std::vector<std::uint8_t> public_key;
  std::optional<proto::Uuid> user_id;
  bool quic = false;
  bool operator==(const PinPeer&) const = default;
};

namespace signaling_event {
struct Signal {
  proto::Uuid from;
  proto::JsonValue payload;  // null when the message had none
  bool from_possession_proven = false;
  bool operator==(const Signal&) const = default;
};
struct PinPeerJoined {
  PinPeer peer;
  bool operator==(const PinPeerJoined&) const = default;
};
struct PeerOnline {
  SignalingPeer peer;
  bool operator==(const PeerOnline&) const = default;
};
struct PeerOffline {
  proto::Uuid device_id;
  bool operator==(const PeerOffline&) const = default;
};
// The session ended; the client reconnects by itself.
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
// A new connection is open (published before it registers).
struct Reconnected {
  bool operator==(const Reconnected&) const = default;
};
}  // namespace signaling_event

using SignalingEvent =
    std::variant<signaling_event::Signal, signaling_event::PinPeerJoined,
                 signaling_event::PeerOnline, signaling_event::PeerOffline,
                 signaling_event::Disconnected, signaling_event::Reconnected>;

// What one register message says besides the identity.
struct SignalingRegisterInputs {
  std::vector<PairedKey> paired;
  bool quic = false;
  std::optional<std::string> token;
  bool available = true;
  std::optional<std::string> visibility;
  std::optional<std::string> device_type;
  std::optional<std::string> app;
  std::optional<std::uint16_t> transfer_port;
};

// The register text. "transfer_addrs" joins every address of `local_addresses` (the
// ranked local addresses, best first) with the transfer port ("198.18.0.11:5000",
// "[fd00::11]:5000"), present only with a port and a non-empty list.
std::string signaling_register_message(const identity::DeviceIdentity& identity,
                                       const SignalingRegisterInputs& inputs,
                                       const std::vector<boost::asio::ip::address>& local_addresses);
// The same with the system's ranked local addresses, read now.
std::string signaling_register_message(const identity::DeviceIdentity& identity,
                                       const SignalingRegisterInputs& inputs);

// {"device_id": UUID text, "public_key": base64} per entry, in list order.
proto::JsonValue::Array signaling_paired_entries(const std::vector<PairedKey>& paired);

// {"type":"prove_possession","signature": base64 of the Ed25519 signature over the
// possession label followed by the challenge bytes}.
std::string signaling_possession_proof(const identity::DeviceSigningKey& key,
                                       std::span<const std::uint8_t> challenge);

// "{device id}:{base64 of the signature over the network-observation label followed
// by the challenge bytes}".
std::string net_observe_header_value(const proto::Uuid& device_id,
                                     const identity::DeviceSigningKey& key,
                                     std::span<const std::uint8_t> challenge);

// The UUID of a string member, none when it is missing, not a string or no UUID.
std::optional<proto::Uuid> signaling_uuid_member(const proto::JsonValue& object,
                                                 std::string_view name);

// None when "device_id" is missing or no UUID.
std::optional<SignalingPeer> signaling_parse_peer_online(const proto::JsonValue& message);

// ServerError "missing device_id in peer", "missing public_key in peer" or
// "invalid public_key base64: {decoder's text}".
tl::expected<PinPeer, MeshError> signaling_parse_pin_peer(const proto::JsonValue& peer);

}  // namespace orb::mesh
