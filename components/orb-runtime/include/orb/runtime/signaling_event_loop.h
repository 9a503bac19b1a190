// The supervised task "signaling_forwarder": turns the signaling client's events into
// the runtime's state (connectivity, the remote device table, the unavailable set, the
// metadata of paired devices) and into events for the IPC clients, refreshes the
// contacts after a reconnection and starts PIN pairing when a peer joins this device's
// PIN room. Events are handled one at a time, to completion; heartbeats are stored on
// the ping ticks in between. When the client's channel closes the status becomes
// "server_unreachable" (without an event) and the run ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "orb/mesh/signaling/client.h"
#include "orb/proto/ipc_event.h"
#include "orb/rt/broadcast.h"
#include "orb/runtime/discovered_device.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

class Runtime;

// The receiver a forwarder's first run takes; later runs of the same forwarder find
// the slot empty and subscribe afresh.
struct SharedSignalingReceiver {
  explicit SharedSignalingReceiver(rt::BroadcastReceiver<mesh::SignalingEvent> receiver_in)
      : receiver(std::move(receiver_in)) {}
  std::mutex mutex;
  std::optional<rt::BroadcastReceiver<mesh::SignalingEvent>> receiver;
};

// One run: the handed-over receiver, else a fresh subscription to the installed
// client; without a client it beats once and ends.
boost::asio::awaitable<void> signaling_forwarder_run(std::shared_ptr<Runtime> runtime,
                                                     rt::BroadcastSender<proto::IpcEvent> events,
                                                     std::shared_ptr<SharedSignalingReceiver> slot,
                                                     BeatHandle beat);

boost::asio::awaitable<void> signaling_event_loop(std::shared_ptr<Runtime> runtime,
                                                  rt::BroadcastSender<proto::IpcEvent> events,
                                                  BeatHandle beat,
                                                  rt::BroadcastReceiver<mesh::SignalingEvent> receiver);

// Handles one event to completion.
boost::asio::awaitable<void> signaling_event_apply(std::shared_ptr<Runtime> runtime,
                                                   rt::BroadcastSender<proto::IpcEvent>& events,
                                                   mesh::SignalingEvent event);

// The remote record of an announced peer: only transfer addresses that parse and can
// be dialed, and no key unless the announced one is a 32-byte key.
DiscoveredDevice remote_device_record(const mesh::SignalingPeer& peer, rt::Clock::time_point now);

}  // namespace orb::runtime
