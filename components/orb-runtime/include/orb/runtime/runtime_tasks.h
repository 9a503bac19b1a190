// The runtime's supervised long-running tasks and how each is started. Every spawner
// registers its task with the runtime's watchdog under a fixed name and a respawn
// factory that owns the task's inputs, so a stalled run is aborted and a fresh one
// started. The start spawns them in this order: "signaling_forwarder" (only after a
// successful connect), "discovery_forwarder" (only with a discovery service),
// "device_reaper", "network", the visibility burst timer, then "ble".
#pragma once

#include <memory>

#include "orb/mesh/signaling/client.h"
#include "orb/proto/ipc_event.h"
#include "orb/rt/broadcast.h"

namespace orb::runtime {

class Runtime;

// Registers "signaling_forwarder" for the events of one connected client; every run,
// first and respawned, reads the same receiver, so a respawn continues where the
// stalled run stopped. Registering it again replaces the forwarder of the previous
// client.
void spawn_signaling_forwarder(std::shared_ptr<Runtime> runtime,
                               rt::BroadcastSender<proto::IpcEvent> events,
                               rt::BroadcastReceiver<mesh::SignalingEvent> receiver);
// "discovery_forwarder", only when the runtime holds a discovery service.
void spawn_discovery_forwarder(const std::shared_ptr<Runtime>& runtime);
void spawn_device_reaper(const std::shared_ptr<Runtime>& runtime);
void spawn_network_watcher(const std::shared_ptr<Runtime>& runtime);
void spawn_ble_task(const std::shared_ptr<Runtime>& runtime);

}  // namespace orb::runtime
