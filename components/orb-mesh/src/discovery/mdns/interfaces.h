// The interfaces multicast DNS runs on: up, able to multicast, not loopback. Read from
// the system each time; none when they cannot be listed (the responder then keeps what
// it had until the next read).
#pragma once

#include <optional>
#include <vector>

#include "discovery/mdns/types.h"

namespace orb::mesh::mdns {

std::optional<std::vector<InterfaceInfo>> multicast_interfaces();

}  // namespace orb::mesh::mdns

namespace orb::mesh::mdns {

// Whether `source` is on the interface's link: an IPv6 link-local address (it can only
// have come over the link it arrived on), or an address inside one of its subnets.
bool source_on_link(const InterfaceInfo& interface, const boost::asio::ip::address& source);

}  // namespace orb::mesh::mdns
