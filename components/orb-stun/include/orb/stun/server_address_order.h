// The order in which a server's resolved addresses are tried on the way to a STUN or
// TURN server: families interleaved so one unusable family costs one attempt, not all.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <span>
#include <vector>

#include "orb/stun/stun_message.h"

namespace orb::stun {

// IPv6, IPv4, IPv6, ... each family in its given order; the rest of the longer family
// follows when the other runs out.
std::vector<SocketAddress> addresses_interleave_families(std::span<const SocketAddress> addresses);
std::vector<boost::asio::ip::address> addresses_interleave_families(
    std::span<const boost::asio::ip::address> addresses);

// The first resolved address of the reference's family, in the resolver's order.
std::optional<SocketAddress> address_first_of_family(
    std::span<const SocketAddress> resolved_addresses, const SocketAddress& reference);

}  // namespace orb::stun
