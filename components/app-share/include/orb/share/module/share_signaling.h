// The share module's follower of the runtime's signaling client, the supervised task
// "share_signaling" (respawned by the watchdog when it stalls). Every 2 s it beats and
// looks at the runtime's signaling-client slot; for every client it finds there it
// starts one task that waits for that client's proof of possession and asks once for
// TURN credentials for QUIC candidate gathering. Granted credentials become the
// candidate-exchange service's STUN/TURN configuration, and the exchange's endpoints are
// warmed when a client app is in front. When the slot empties or holds another client,
// the task of the old one is aborted (a reconnect of the same client keeps it).
//
// Beside it, for every attached client, the client's events are read: a WebRTC offer
// relayed from a sender that has proven its device key starts an answer of its own
// (share_incoming_webrtc.h); offers of unproven senders are dropped, so nobody on the
// server can make this device allocate and show its addresses. A lagging reader warns
// and loses the events it missed. Null `answering`: offers are not answered.
//
// Without a candidate-exchange service nothing is asked: there is nothing to configure.
// A failed or refused request is only logged at debug level; the exchange keeps
// whatever configuration it had.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "orb/mesh/signaling/client.h"
#include "orb/rt/task_handle.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/watchdog.h"
#include "orb/share/module/share_incoming_webrtc.h"
#include "orb/share/send/transfer_manager.h"

namespace orb::share {

// Registers "share_signaling" with the runtime's watchdog and starts its first run.
// Each run holds the runtime while it runs and ends with the runtime's shutdown.
void share_spawn_signaling(const std::shared_ptr<runtime::Runtime>& runtime,
                           std::shared_ptr<TransferManager> manager,
                           std::shared_ptr<const WebRtcAnswering> answering);

// The loop of one run; it never completes by itself.
boost::asio::awaitable<void> share_signaling_loop(std::shared_ptr<runtime::Runtime> runtime,
                                                  std::shared_ptr<TransferManager> manager,
                                                  std::shared_ptr<const WebRtcAnswering> answering,
                                                  runtime::BeatHandle beat);

// The task for one attached client, none without a candidate-exchange service: it
// installs the punch-back gate, then asks once for TURN credentials while it answers
// the candidate offers of a fresh subscription.
std::optional<rt::TaskHandle<void>> share_start_candidate_exchange(
    const std::shared_ptr<runtime::Runtime>& runtime, const TransferManager& manager,
    const std::shared_ptr<mesh::SignalingClient>& client);

}  // namespace orb::share
