// The share module's incoming task, "share_incoming": it owns the transfer listener from
// the module's start on, runs its accept loop against the watchdog's heartbeat tick and
// starts one routing task for every offer a connection hands over, labelled with how it
// arrived. A routing task that waits for the user never holds up the next offer; any
// number run at once and each runs to its own end.
//
// The task is watched but never restarted: it beats on every ping interval, and once
// the watchdog asks it to stop it takes no more connections or offers and only waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "orb/runtime/watchdog.h"
#include "orb/share/receive/accept_loops.h"

namespace orb::share {

// "quic" for an offer that came over QUIC, whatever its address; "radio-proxy" for one
// from a loopback address (127.0.0.0/8, or exactly ::1); "tcp" otherwise, an IPv4-mapped
// loopback address included.
std::string_view share_transport_label(const boost::asio::ip::tcp::endpoint& peer, bool over_quic);

// Routes one offer with its transport label, to its end.
using IncomingRouter =
    std::function<boost::asio::awaitable<void>(IncomingOffer, std::string_view)>;

// The body of "share_incoming"; never completes. `spawn` starts each routing task
// detached.
boost::asio::awaitable<void> share_start_listeners(std::unique_ptr<TransferListenerState> listener,
                                                   IncomingRouter route, ConnectionSpawner spawn,
                                                   runtime::BeatHandle beat);

}  // namespace orb::share
