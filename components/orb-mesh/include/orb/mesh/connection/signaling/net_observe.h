// The network-observation probe: for a "net_challenge" the device shows itself to the
// server once per address family, with a signed header over each challenge. The
// session loop starts one probe per message that carries at least one challenge and
// neither waits for it nor keeps its handle; the probe owns copies of all it uses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "orb/identity/device_identity.h"

namespace orb::mesh {

// `origin` is the client's http(s) origin; `challenges` the decoded challenges in the
// message's order.
boost::asio::awaitable<void> net_observe(identity::DeviceIdentity identity, std::string origin,
                                         std::vector<std::vector<std::uint8_t>> challenges);

}  // namespace orb::mesh
