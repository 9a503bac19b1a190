// The identity record a device serves over Bluetooth LE: one readable GATT
// characteristic under our own service, holding compact JSON with the device id, its
// name, its key and whether it takes QUIC transfers. Nearby devices read it once per
// advertiser. The record comes from a peer we know nothing about yet, so decoding
// checks everything and answers a Parse error with a fixed frame around the reader's
// own text; a key of the wrong length is kept out rather than refused, as on mDNS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/discovery/discovery_event.h"
#include "orb/proto/uuid.h"

namespace orb::mesh::ble {

// The service this device publishes and advertises, and its one characteristic.
inline constexpr std::string_view kBleServiceUuid = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
inline constexpr std::string_view kBleIdentityCharUuid = "f81d4fae-7dec-11d0-a765-00a0c91e6bf7";

// Ed25519 keys; any other decoded length counts as no key.
inline constexpr std::size_t kIdentityKeyLength = 32;

struct IdentityPayload {
  proto::Uuid id;
  std::string display_name;
  std::vector<std::uint8_t> public_key;  // empty when absent or not 32 bytes
  bool quic = false;
  bool operator==(const IdentityPayload&) const = default;
};

// {"id":"…","name":"…","pk":"…","quic":"1"}: "pk" only when a key text is given,
// "quic" only when true. Empty only if the record cannot be written.
std::vector<std::uint8_t> identity_payload_write(const proto::Uuid& id, std::string_view name,
                                                 const std::optional<std::string>& pk, bool quic);

// Parse errors: "invalid BLE identity JSON: {}", "invalid base64 in BLE pk: {}",
// "invalid BLE identity id: {}".
tl::expected<IdentityPayload, DiscoveryError> identity_payload_decode(
    const std::vector<std::uint8_t>& bytes);

}  // namespace orb::mesh::ble
