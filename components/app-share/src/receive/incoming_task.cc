#include "orb/share/receive/incoming_task.h"

#include "orb/rt/concurrent_wait.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;

// Hands every offer waiting now to a routing task of its own. False once the hand-off
// queue is closed.
bool route_waiting_offers(TransferListenerState& listener, const IncomingRouter& route,
                          const ConnectionSpawner& spawn) {
  for (;;) {
    auto offer = listener.handoff.try_recv();
    if (!offer) return offer.error() != rt::QueueFailure::Closed;
    const std::string_view label = transport_label(offer->transport);
    spawn(route(std::move(*offer), label));
  }
}

}  // namespace

asio::awaitable<void> share_start_listeners(std::unique_ptr<TransferListenerState> listener,
                                            IncomingRouter route, ConnectionSpawner spawn,
                                            runtime::BeatHandle beat) {
  runtime::PeriodicTimer timer(beat.clock(), runtime::heartbeat_interval());
  co_await timer.tick();  // the first tick is due at once and carries no beat
  bool accepting = true;
  for (;;) {
    if (!accepting || beat.stop_requested()) {
      co_await timer.tick();
      if (!beat.stop_requested()) watchdog_beat_at(beat);
      continue;
    }
    // The accept loop only waits for readiness, so losing to the tick costs nothing; the
    // offers are taken below whichever won.
    auto woken = co_await rt::select_fair(transfer_listener_accept_loop(*listener), timer.tick());
    if (woken.index() == 1) {
      if (beat.stop_requested()) continue;
      watchdog_beat_at(beat);
    }
    accepting = route_waiting_offers(*listener, route, spawn);
  }
}

}  // namespace orb::share
