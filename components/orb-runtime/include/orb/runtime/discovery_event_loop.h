// The discovery event loop: turns what local discovery (mDNS, later Bluetooth) reports
// into the runtime's local device table and into device_found and device_lost for every
// client. One loop runs per discovery mechanism over the same tables; a device seen by
// both has one record whose addresses are the union of what each mechanism reports and
// whose QUIC flag holds only when both say so. An announced key must agree with the
// key already known for the device (the signaling server's first): a conflicting one
// is dropped with a warning. Nothing in the loop fails; a lagging receiver loses the
// missed events and says how many.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "orb/mesh/discovery/discovery_event.h"
#include "orb/rt/broadcast.h"
#include "orb/runtime/discovered_device.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

class Runtime;

// The body of the task "discovery_forwarder": one beat and done without a discovery
// service, else the loop over a fresh subscription to its events.
boost::asio::awaitable<void> discovery_forwarder_run(std::shared_ptr<Runtime> runtime,
                                                     BeatHandle beat);

// Beats on its own ping ticks and handles events one at a time; returns when the
// channel closes.
boost::asio::awaitable<void> discovery_event_loop(
    std::shared_ptr<Runtime> runtime, rt::BroadcastReceiver<mesh::DiscoveryEvent> receiver,
    BeatHandle beat, DiscoveryMechanism mechanism);

// One event's handling, to its end (the loop's step for an event).
boost::asio::awaitable<void> discovery_event_apply(std::shared_ptr<Runtime> runtime,
                                                   mesh::DiscoveryEvent event,
                                                   DiscoveryMechanism mechanism);

}  // namespace orb::runtime
