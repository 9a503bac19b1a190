// The relayed endpoints this device offers: one per address family, each a QUIC
// endpoint on a TURN allocation, kept in two slots from one endpoint-set generation to
// the next so that every generation offers the same relayed candidates. Each gathering
// renews the slots: a slot whose allocation is gone is emptied, and an empty slot that
// is wanted is filled by a fresh allocation (never during a pre-gather). The slots
// travel by value: in, and out again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/mesh/candidates/endpoint_set.h"
#include "orb/mesh/turn/turn_allocate.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

inline constexpr std::chrono::seconds kRelayedGatherLimit{3};

// Takes an allocation of the family on the configured TURN server (resolving it and
// choosing its address on the way); the failure's text.
using RelayAllocate =
    std::function<boost::asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, std::string>>(RelayFamily family)>;
// Starts accepting on the one-endpoint set of a new relayed endpoint (the exchange
// service hands what it accepts to its own channel).
using RelayedAccept = std::function<void(EndpointSet set)>;

struct RelayGatherConfig {
  std::string relay;  // the TURN server's text, for the lines
  RelayAllocate allocate;
  RelayedAccept accept;
};

struct RelayedSlots {
  std::shared_ptr<const BoundEndpoint> ipv4;
  std::shared_ptr<const BoundEndpoint> ipv6;
};

// Empties the slots whose allocation is gone, IPv4 first, each with a warning.
RelayedSlots quic_relay_allocation_renew(RelayedSlots slots);

// One family's relayed endpoint within 3 s (allocation included), or none with a warning.
boost::asio::awaitable<std::shared_ptr<const BoundEndpoint>> quic_gather_relayed_endpoint(
    std::optional<RelayFamily> family, const RelayGatherConfig& config, const identity::DeviceSigningKey& key,
    std::shared_ptr<rt::Clock> clock);

// The two families' gathers side by side; both results, IPv4 first.
boost::asio::awaitable<std::pair<std::shared_ptr<const BoundEndpoint>, std::shared_ptr<const BoundEndpoint>>>
quic_gather_relay_join(boost::asio::awaitable<std::shared_ptr<const BoundEndpoint>> ipv4,
                       boost::asio::awaitable<std::shared_ptr<const BoundEndpoint>> ipv6);

// A fresh gather's relay renewal beside the binding of its host endpoints; both results.
boost::asio::awaitable<std::pair<RelayedSlots, tl::expected<EndpointSet, QuicError>>> quic_gather_bind_join(
    boost::asio::awaitable<RelayedSlots> pregather, boost::asio::awaitable<tl::expected<EndpointSet, QuicError>> bind);

// The slots after this gathering's renewal: both families' gathers run side by side.
boost::asio::awaitable<RelayedSlots> quic_pregather_config_check(RelayedSlots slots, bool want_ipv4, bool want_ipv6,
                                                                bool defer_allocation,
                                                                std::optional<RelayGatherConfig> config,
                                                                identity::DeviceSigningKey key,
                                                                std::shared_ptr<rt::Clock> clock);

// A fresh set from the binding of the host endpoints and the relayed pair: the host
// endpoints, then the IPv4 relayed one, then the IPv6 one. When no host endpoint could be
// bound the relayed pair is offered alone (with a warning carrying the binding error);
// with an empty pair too, the binding error.
tl::expected<EndpointSet, QuicError> quic_endpoint_set_with_relayed(tl::expected<EndpointSet, QuicError> hosts,
                                                                    const RelayedSlots& slots);

}  // namespace orb::mesh
