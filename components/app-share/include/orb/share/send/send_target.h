// The chosen device of a send as its SendTarget: where the device was seen, which key it
// must prove, how the connection strategy should try to reach it, and the signaling
// session and TURN access of the moment. A start resolves
// them once; before every later attempt the send task takes the device's addresses,
// route and key afresh from the device list (a device that restarted announces its new
// port), keeping the signaling session and TURN access of the start.
//
// The key a send pins is never taken on an announcement's word alone for a paired
// device: its key from the pairing wins over whatever the device list shows. A device
// whose key is unknown (or not 32 bytes) gets no expected key, and a send to it is
// refused rather than sent to whoever answers.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/connection/peer_connection.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/mesh/discovery/discovered_device.h"
#include "orb/proto/uuid.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

// The chosen device as the start of a send, or the latest attempt, found it.
struct SendTarget {
  proto::Uuid device_id;
  // Its known direct addresses, in the order of the merged device list.
  std::vector<mesh::SocketAddress> addresses;
  // The addresses local discovery vouched for, ascending.
  std::vector<mesh::SocketAddress> vouched_addresses;
  // The key the device must prove (its 32-byte public key); none: no recipient pinning.
  std::optional<std::array<std::uint8_t, 32>> expected_key;
  bool locally_discovered = false;
  mesh::SendRoute route_kind = mesh::SendRoute::StreamOnly;
  std::shared_ptr<mesh::SignalingClient> signaling;  // null: no signaling session
  std::optional<mesh::TurnCredentials> turn;         // none: no TURN credentials
  // This device's name as it was when the send was asked for, for its offers (a rename
  // takes effect with the next send); none: the name the service started with.
  std::optional<std::string> sender_name;
};

// A resolved target and the device's name for the history row.
struct ResolvedTarget {
  SendTarget target;
  std::string display_name;
};

// The route of the device list's entry. A device that announces QUIC is dialled as an
// ordinary TCP peer while this build has no QUIC engine to dial it with.
mesh::SendRoute share_send_route(const mesh::DiscoveredDevice& device, bool quic_engine_available);

// The key a send to this device pins: the paired device's key when it is paired (none
// when that key is not 32 bytes), otherwise the listed key when it is exactly 32 bytes.
std::optional<mesh::PeerKey> share_expected_key(
    std::span<const std::uint8_t> listed_key,
    const std::optional<std::vector<std::uint8_t>>& paired_key);

// Every address local discovery has seen for the device, in ascending order (IPv4
// before IPv6, then by address, then by port), without repeats; empty when it has none.
std::vector<mesh::SocketAddress> share_vouched_addresses(const mesh::LocalDeviceSources& sources,
                                                         const proto::Uuid& device_id);

// TURN access for a send. Without a signaling session: none at once. A request that
// fails is logged as WARN "could not ask for a TURN relay; sending without one" and
// gives none.
boost::asio::awaitable<std::optional<mesh::TurnCredentials>> share_request_turn(
    std::shared_ptr<mesh::SignalingClient> signaling);

// Looks the device up in the runtime's merged list and gathers the rest, taking the
// runtime's locks one after the other; none when the device is not listed.
boost::asio::awaitable<std::optional<ResolvedTarget>> share_resolve_send_target(
    std::shared_ptr<runtime::Runtime> runtime, proto::Uuid device_id, bool quic_engine_available);

class SendTargetSource {
 public:
  virtual ~SendTargetSource() = default;
  // The device as the device list shows it now; none when it is not listed.
  virtual boost::asio::awaitable<std::optional<SendTarget>> current(
      const proto::Uuid& device_id) = 0;
};

// The target of the next attempt: the device's addresses, route and key as the device
// list shows them now, the signaling session and TURN access of `current`. A key the
// list no longer gives keeps the pin of `current`, so a send never goes unpinned.
SendTarget share_refreshed_target(const SendTarget& current, const SendTarget& listed);

// The runtime's device list as a SendTargetSource; lists nothing once the runtime is gone.
std::shared_ptr<SendTargetSource> share_send_target_source_new(
    std::weak_ptr<runtime::Runtime> runtime, bool quic_engine_available);

}  // namespace orb::share
