// The share module's incoming task, "share_incoming": it owns the transfer listener from
// the module's start on, runs its accept loop against the watchdog's heartbeat tick and
// starts one routing task for every offer a connection hands over, labelled with the
// transport its connection came over. A routing task that waits for the user never holds
// up the next offer; any number run at once and each runs to its own end.
//
// The task is watched but never restarted: it beats on every ping interval, and once
// the watchdog asks it to stop it takes no more connections or offers and only waits.
//
// The QUIC endpoint has a task of its own, "share_incoming_quic", under the same rules:
// it runs the endpoint's accept loop and routes the offers of QUIC connections, so
// neither task's stall holds up the other's offers. It runs on the endpoint's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "orb/runtime/watchdog.h"
#include "orb/share/receive/accept_loops.h"

namespace orb::share {

// Routes one offer with the label of its transport (transport_label), to its end.
using IncomingRouter =
    std::function<boost::asio::awaitable<void>(IncomingOffer, std::string_view)>;

// The body of "share_incoming"; never completes. `spawn` starts each routing task
// detached.
boost::asio::awaitable<void> share_start_listeners(std::unique_ptr<TransferListenerState> listener,
                                                   IncomingRouter route, ConnectionSpawner spawn,
                                                   runtime::BeatHandle beat);

// The body of "share_incoming_quic"; never completes. `spawn` starts each routing task
// detached; the listener's own spawner starts its connections on the endpoint's strand.
boost::asio::awaitable<void> share_start_quic_listener(std::unique_ptr<QuicListenerState> listener,
                                                       IncomingRouter route,
                                                       ConnectionSpawner spawn,
                                                       runtime::BeatHandle beat);

}  // namespace orb::share
