// Building the outgoing signaling texts and reading the records of incoming ones.
#include "orb/mesh/signaling/messages.h"

#include "orb/crypto/labels.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/mesh/quic/local_addresses.h"
#include "orb/proto/base64.h"

namespace orb::mesh {
namespace {

using proto::JsonValue;

// Returns null both for an absent member and for one of another type. The pointer refers to text
// held by the object, so it must not outlive it.
const std::string* string_member(const JsonValue& object, std::string_view name) {
  const auto* member = object.find(name);
  return member == nullptr ? nullptr : member->as_string();
}

// The fallback also covers a member of the wrong type: with fallback true, {"available": "no"}
// reads as true.
bool bool_member(const JsonValue& object, std::string_view name, bool fallback) {
  const auto* member = object.find(name);
  const bool* flag = member == nullptr ? nullptr : member->as_bool();
  return flag == nullptr ? fallback : *flag;
}

// Copies the text, so the result stays valid after the JSON object is gone.
std::optional<std::string> optional_text(const JsonValue& object, std::string_view name) {
  const auto* text = string_member(object, name);
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Signs the label's bytes directly followed by the challenge, with no length or separator between
// them; a 20-byte label and a 32-byte challenge make a 52-byte message. The verifier has to build
// the same sequence. The label ties a signature to its purpose, so a possession proof and a
// net-observe signature over the same challenge differ as long as their labels do.
std::vector<std::uint8_t> signed_over(const identity::DeviceSigningKey& key, std::string_view label,
                                      std::span<const std::uint8_t> challenge) {
  std::vector<std::uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  const auto signature = identity::device_key_sign(key, message);
  // The braces select the vector's range constructor, since iterators cannot be read as a list of
  // bytes.
  return {signature.begin(), signature.end()};
}

std::string transfer_address_text(const boost::asio::ip::address& address, std::uint16_t port) {
  return socket_address_text(SocketAddress{address, port, 0});
}

}  // namespace

// Keeps the order of the input and removes no duplicates. An empty list gives an empty array,
// which the registration still sends as "paired".
proto::JsonValue::Array signaling_paired_entries(const std::vector<PairedKey>& paired) {
  JsonValue::Array entries;
  entries.reserve(paired.size());
  for (const auto& entry : paired) {
    JsonValue::Object object;
    object.emplace("device_id", proto::uuid_to_string(entry.device_id));
    object.emplace("public_key", proto::base64_standard(entry.public_key));
    entries.emplace_back(std::move(object));
  }
  return entries;
}

// The members up to "quic" are written in every registration; the later ones appear when they have
// something to say. An unset optional is left out instead of being sent as null, so the server can
// tell "not given" from a value.
std::string signaling_register_message(const identity::DeviceIdentity& identity,
                                       const SignalingRegisterInputs& inputs,
                                       const std::vector<boost::asio::ip::address>& local_addresses) {
  JsonValue::Object message;
  message.emplace("type", "register");
  message.emplace("device_id", proto::uuid_to_string(identity.id));
  message.emplace("display_name", identity.display_name);
  message.emplace("public_key", proto::base64_standard(identity.public_key()));
  message.emplace("platform", kSignalingPlatform);
  message.emplace("paired", signaling_paired_entries(inputs.paired));
  message.emplace("quic", inputs.quic);
  if (inputs.token) message.emplace("token", *inputs.token);
  // Sent only when false, matching the reading side, where signaling_parse_peer_online takes a
  // missing "available" as true.
  if (!inputs.available) message.emplace("available", false);
  if (inputs.visibility) message.emplace("visibility", *inputs.visibility);
  if (inputs.device_type) message.emplace("device_type", *inputs.device_type);
  if (inputs.app) message.emplace("app", *inputs.app);
  // Needs both a port and at least one address, so an empty "transfer_addrs" is never sent. Each
  // address is joined with the same port: two addresses and port 4000 give two entries, both on
  // 4000, in the order of the list.
  if (inputs.transfer_port && !local_addresses.empty()) {
    JsonValue::Array addresses;
    for (const auto& address : local_addresses) {
      addresses.emplace_back(transfer_address_text(address, *inputs.transfer_port));
    }
    message.emplace("transfer_addrs", std::move(addresses));
  }
  return proto::json_value_to_string(JsonValue(std::move(message)));
}

// Looks up the machine's addresses only when a transfer port is set, since without one the other
// overload would not use them. The ranking order is kept in the message.
std::string signaling_register_message(const identity::DeviceIdentity& identity,
                                       const SignalingRegisterInputs& inputs) {
  std::vector<boost::asio::ip::address> addresses;
  if (inputs.transfer_port) addresses = local_addresses_ranked();
  return signaling_register_message(identity, inputs, addresses);
}

// The signature covers the decoded challenge bytes, not the base64 text in which the server sent
// them; handle_message passes the bytes already decoded.
std::string signaling_possession_proof(const identity::DeviceSigningKey& key,
                                       std::span<const std::uint8_t> challenge) {
  const auto signature = signed_over(key, crypto::labels::kSignalingPossession, challenge);
  JsonValue::Object message;
  message.emplace("type", "prove_possession");
  message.emplace("signature", proto::base64_standard(signature));
  return proto::json_value_to_string(JsonValue(std::move(message)));
}

// The value is the device id, a colon and the signature in base64. Neither a UUID nor standard
// base64 contains a colon, so the receiver can split at the first one.
std::string net_observe_header_value(const proto::Uuid& device_id,
                                     const identity::DeviceSigningKey& key,
                                     std::span<const std::uint8_t> challenge) {
  const auto signature = signed_over(key, crypto::labels::kNetObserve, challenge);
  return proto::uuid_to_string(device_id) + ":" + proto::base64_standard(signature);
}

// Absent, not a string and not a UUID all give nullopt. Callers decide what that means: for a
// required id the message is rejected, for an optional one the field stays empty.
std::optional<proto::Uuid> signaling_uuid_member(const proto::JsonValue& object,
                                                 std::string_view name) {
  const auto* text = string_member(object, name);
  if (text == nullptr) return std::nullopt;
  auto id = proto::uuid_parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

// Lenient by design of its checks: a missing or bad device_id rejects the record, while every
// other member falls back to a default. A public_key that does not decode leaves the field as it
// was constructed, so callers must not take a returned peer as proof of a usable key.
std::optional<SignalingPeer> signaling_parse_peer_online(const proto::JsonValue& message) {
  auto id = signaling_uuid_member(message, "device_id");
  if (!id) return std::nullopt;
  SignalingPeer peer;
  peer.device_id = *id;
  if (const auto* name = string_member(message, "display_name")) peer.display_name = *name;
  if (const auto* key = string_member(message, "public_key")) {
    if (auto bytes = proto::base64_standard_decode(*key)) peer.public_key = std::move(*bytes);
  }
  if (const auto* addresses = message.find("transfer_addrs")) {
    if (const auto* list = addresses->as_array()) {
      for (const auto& element : *list) {
        // Entries that are not strings are skipped, and the strings are kept as received without
        // being parsed as addresses.
        if (const auto* text = element.as_string()) peer.transfer_addrs.push_back(*text);
      }
    }
  }
  peer.own_device = bool_member(message, "own_device", false);
  peer.platform = optional_text(message, "platform");
  peer.device_type = optional_text(message, "device_type");
  peer.quic = bool_member(message, "quic", false);
  peer.available = bool_member(message, "available", true);
  return peer;
}

// Stricter than the peer_online reader, because a pin peer without a key is an error here. The id
// is checked first, so a record lacking both reports the missing device_id. The error text reaches
// the log through the pin_peer_joined branch.
tl::expected<PinPeer, MeshError> signaling_parse_pin_peer(const proto::JsonValue& peer) {
  auto id = signaling_uuid_member(peer, "device_id");
  if (!id) return tl::unexpected(MeshError::server_error("missing device_id in peer"));
  const auto* key = string_member(peer, "public_key");
  if (key == nullptr) return tl::unexpected(MeshError::server_error("missing public_key in peer"));
  auto bytes = proto::base64_standard_decode(*key);
  if (!bytes) {
    return tl::unexpected(MeshError::server_error("invalid public_key base64: " + bytes.error()));
  }
  PinPeer parsed;
  parsed.device_id = *id;
  const auto* name = string_member(peer, "display_name");
  parsed.display_name = name == nullptr ? "Unknown" : *name;
  parsed.public_key = std::move(*bytes);
  // Optional: a malformed user_id gives an empty field, just like an absent one, and does not fail
  // the record.
  parsed.user_id = signaling_uuid_member(peer, "user_id");
  parsed.quic = bool_member(peer, "quic", false);
  return parsed;
}

}  // namespace orb::mesh
