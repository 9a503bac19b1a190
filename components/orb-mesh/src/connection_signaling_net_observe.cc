// Stand-in for the network-observation probe until its HTTP client is built; that work
// replaces this file in place. It only notes the challenges it was given.
#include "orb/mesh/connection/signaling/net_observe.h"

#include "orb/log/log.h"
#include "orb/mesh/connection/signaling/messages.h"

namespace orb::mesh {

boost::asio::awaitable<void> net_observe(identity::DeviceIdentity, std::string,
                                         std::vector<std::vector<std::uint8_t>> challenges) {
  log::debug(kSignalingLogTarget, "net_observe: no probe client in this build",
             {{"challenges", challenges.size()}});
  co_return;
}

}  // namespace orb::mesh
