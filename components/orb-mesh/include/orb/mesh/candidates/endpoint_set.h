// The QUIC endpoints this device offers and dials candidates from: one per chosen local
// address (at most 8), each with its host candidate and, learned from the STUN server
// before the endpoint took the socket, its server-reflexive one; and at most one
// endpoint on a TURN allocation, offering the relayed address. A set is an immutable
// shared list of shared entries: generations of sets, the relayed slots and the tasks
// that accept on them hold the same entries.
//
// The binds of a set run side by side in the caller's task, and every endpoint lives on
// the caller's executor (its strand), so a race polls its dials from that one task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/candidates/candidate_messages.h"
#include "orb/mesh/candidates/srflx.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/turn/relay_socket.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

inline constexpr std::size_t kQuicHostEndpointCap = 8;
inline constexpr std::chrono::seconds kQuicSrflxLimit{3};

struct BoundEndpoint {
  std::shared_ptr<QuicEndpoint> endpoint;
  SocketAddress local;
  // Host first, then server-reflexive; a relayed entry's one Relayed candidate.
  std::vector<Candidate> candidates;
  // Present only with a server-reflexive candidate: the send-only handle and the STUN
  // server its mapping is kept open towards.
  std::optional<NatRefreshHandle> refresh;
  // A relayed entry: its allocation and the payload every datagram stays within.
  std::shared_ptr<RelaySocket> relay;
  std::optional<std::uint16_t> initial_mtu;

  // A relayed entry offers its one Relayed candidate.
  bool relayed() const { return candidates.size() == 1 && candidates.front().kind == QuicCandidateKind::Relayed; }
};

using EndpointSet = std::shared_ptr<const std::vector<std::shared_ptr<const BoundEndpoint>>>;

// One address: the socket bound at port 0, the STUN query on it (bounded to 3 s), then
// the endpoint on the same socket with this device's server configuration.
boost::asio::awaitable<tl::expected<std::shared_ptr<const BoundEndpoint>, QuicError>> interface_endpoint_task(
    boost::asio::ip::address address, identity::DeviceSigningKey key, std::optional<std::string> stun_server,
    std::shared_ptr<rt::Clock> clock);

// The endpoint on a relay socket: its payload from the first packet, never more, and the
// server configuration so that it accepts too.
tl::expected<std::shared_ptr<const BoundEndpoint>, QuicError> quic_endpoint_on_turn_allocation(
    const boost::asio::any_io_executor& executor, const identity::DeviceSigningKey& key,
    std::shared_ptr<RelaySocket> relay);

using BoundEndpointObserver = std::function<void(const std::shared_ptr<const BoundEndpoint>&)>;

// Every address at once (the first 8), the entries in address order, then the relayed
// one; fails only when no address could be bound (the last error, or NoLocalAddress).
// The observer sees each host entry as it is bound.
boost::asio::awaitable<tl::expected<EndpointSet, QuicError>> quic_bind_endpoint_set(
    std::vector<boost::asio::ip::address> addresses, identity::DeviceSigningKey key,
    std::optional<std::string> stun_server, std::shared_ptr<RelaySocket> relay, BoundEndpointObserver observer,
    std::shared_ptr<rt::Clock> clock);

std::vector<Candidate> quic_endpoint_set_addresses(const EndpointSet& set);
// One Binding indication per entry with a refresh handle; the number sent.
std::size_t quic_nat_mapping_refresh(const EndpointSet& set);
// Closes every endpoint (code 0, "endpoint retired").
void endpoint_close_retired(const EndpointSet& set);

}  // namespace orb::mesh
