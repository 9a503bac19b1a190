// A message as the datagrams that carry it. One datagram when it fits; otherwise a
// response goes without its additional records, and then as several responses each
// holding part of the answers, and a query keeps its questions in the first datagram
// and spreads its known answers over the following ones, every datagram but the last
// marked truncated so the responders wait for the rest.
#pragma once

#include <cstdint>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/discovery/mdns/dns_message.h"

namespace orb::mesh::mdns {

// What a datagram carries at most on an Ethernet link, with room for IPv6 and UDP
// headers and some to spare.
inline constexpr std::size_t kMaxMulticastPayload = 1440;

tl::expected<std::vector<std::vector<std::uint8_t>>, DnsError> encode_datagrams(
    const DnsMessage& message, std::size_t max_bytes = kMaxMulticastPayload);

}  // namespace orb::mesh::mdns
