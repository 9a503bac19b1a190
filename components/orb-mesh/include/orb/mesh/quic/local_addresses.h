// Which of this device's own addresses are worth offering for QUIC, best first: plain
// IPv4, plain IPv6, overlay IPv4, overlay IPv6 (overlay: a tunnel or VPN interface).
// Loopback, link-local and unspecified addresses and the interfaces of virtual bridges
// and containers never appear. An overlay never gives the device an address family
// its other interfaces lack, unless it is all there is. When nothing is left, the
// address of the default route stands in.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "orb/mesh/net/network_interfaces.h"

namespace orb::mesh {

using DefaultRouteProbe = std::function<std::optional<boost::asio::ip::address>()>;

// The ranking over a given interface list (none: the list could not be read).
std::vector<boost::asio::ip::address> local_addresses_rank(
    const std::optional<std::vector<InterfaceAddress>>& interfaces,
    const DefaultRouteProbe& probe);

// The ranking over the system's interfaces, with the system's default-route probe.
std::vector<boost::asio::ip::address> local_addresses_ranked();

// The local address of the route towards 1.1.1.1 (a connected UDP socket; nothing is
// sent); none on any failure or when it is a loopback address.
std::optional<boost::asio::ip::address> default_route_probe();

// Whether an address lies in the overlay ranges 100.64.0.0/10 and fd7a:115c:a1e0::/48.
bool local_address_in_overlay_range(const boost::asio::ip::address& ip);
// The test switches over the addresses offered for QUIC, which the service's start reads
// from ORB_MESH_TEST_RELAY_ONLY and ORB_MESH_TEST_EXCLUDE_OVERLAY.
struct LocalAddressSwitches {
  // No local address is offered: a peer is reached only through a relay.
  bool relay_only = false;
  // No address in the overlay ranges is offered.
  bool exclude_overlay = false;

  bool operator==(const LocalAddressSwitches&) const = default;
};

// A switch's value: on when set to a non-empty text other than "0" (none: unset).
bool local_address_switch_on(std::optional<std::string_view> value);
// Both switches as the process environment holds them now; read afresh on every call.
LocalAddressSwitches local_address_switches_read();

// The ranked addresses with the switches applied: relay_only gives none,
// exclude_overlay drops the overlay ranges.
std::vector<boost::asio::ip::address> local_addresses_for_quic_from(
    std::vector<boost::asio::ip::address> ranked, const LocalAddressSwitches& switches);
std::vector<boost::asio::ip::address> local_addresses_for_quic(
    const LocalAddressSwitches& switches);

}  // namespace orb::mesh
