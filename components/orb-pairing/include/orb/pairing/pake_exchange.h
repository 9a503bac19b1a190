// The PAKE pairing exchange: both devices prove they hold the same PIN with SPAKE2 over
// the Ed25519 group, bound to both device keys (identity A is always the room creator's
// key), confirm the derived key both ways, show three words derived from it, and record
// the pairing only when both users said the words match. The creator (initiator)
// commits to its SPAKE2 message before it sees the joiner's.
//
// Neither the PIN, nor a SPAKE2 value, nor the key appears in a log line or an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/signaling/client.h"
#include "orb/pairing/pairing_error.h"
#include "orb/pairing/pairing_timings.h"
#include "orb/proto/uuid.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::pairing {

enum class PairingRole { Initiator, Responder };

// The other device as the PIN room announced it.
struct PairingPeer {
  proto::Uuid device_id;
  std::string display_name;
  std::vector<std::uint8_t> public_key;
};

// A signaling client and a receiver of its events taken before the peer could speak.
struct PairingSubscription {
  std::shared_ptr<mesh::SignalingClient> client;
  rt::BroadcastReceiver<mesh::SignalingEvent> events;
};

// Runs one attempt to its end in the caller's task: success once the pairing is
// recorded, or the failure. The pending word confirmation it shows is gone on every
// exit. Without `subscribed` the attempt reads the runtime's client from the moment it
// starts.
boost::asio::awaitable<tl::expected<void, PairingError>> pake_exchange(
    std::shared_ptr<runtime::Runtime> runtime, PairingPeer peer, std::string pin,
    PairingRole role, PairingTimings timings = {},
    std::optional<PairingSubscription> subscribed = std::nullopt);

}  // namespace orb::pairing
