// Stand-ins for the bodies of two supervised tasks whose subsystems are not built yet;
// their issues replace this file and its source. Each does the least its task allows:
// it beats on every ping tick (so the watchdog shows the truth: the task runs) and
// otherwise idles. The signaling forwarder is never started (no client ever
// connects in this build), and the Bluetooth task reports "unavailable" because there
// is no Bluetooth layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "orb/mesh/connection/signaling_client.h"
#include "orb/proto/ipc_event.h"
#include "orb/rt/broadcast.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

class Runtime;

// The receiver every run of one signaling forwarder reads from.
struct SharedSignalingReceiver {
  explicit SharedSignalingReceiver(rt::BroadcastReceiver<mesh::SignalingEvent> receiver_in)
      : receiver(std::move(receiver_in)) {}
  std::mutex mutex;
  rt::BroadcastReceiver<mesh::SignalingEvent> receiver;
};

// Beats on every tick of the ping timer until the stop flag is set, doing nothing else.
boost::asio::awaitable<void> beat_and_idle(BeatHandle beat);

boost::asio::awaitable<void> signaling_event_loop(std::shared_ptr<Runtime> runtime,
                                                  rt::BroadcastSender<proto::IpcEvent> events,
                                                  std::shared_ptr<SharedSignalingReceiver> receiver,
                                                  BeatHandle beat);
// Writes the status note "unavailable", then beats and idles.
boost::asio::awaitable<void> ble_loop(std::shared_ptr<Runtime> runtime, BeatHandle beat);

}  // namespace orb::runtime
