// The device reaper: the backstop against stale entries in the local device table. On
// every ping tick it removes each local device not seen for longer than the health
// policy's local_device_ttl_ms (an entry exactly that old stays) and tells the clients
// with device_lost. Devices announced by the signaling server are not its business.
// Nothing in a tick fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

class Runtime;

// One tick's work: under the write locks of the local sources table and then the local
// device table, removes every expired record and its sources entry and publishes
// device_lost for it; then logs each removal. Returns the removed ids in table order.
boost::asio::awaitable<std::vector<proto::Uuid>> reap_expired_local_devices(
    std::shared_ptr<Runtime> runtime, rt::Clock::duration ttl);

// Beats and reaps on every tick of the ping timer; never returns on its own.
boost::asio::awaitable<void> device_reaper_task(std::shared_ptr<Runtime> runtime, BeatHandle beat);

}  // namespace orb::runtime
