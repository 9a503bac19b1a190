#include "orb/share/receive/incoming_task.h"

#include "orb/runtime/supervised_loop.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;

// Hands every offer waiting now to a routing task of its own. False once the hand-off
// queue is closed.
bool route_waiting_offers(rt::QueueReceiver<IncomingOffer>& handoff, const IncomingRouter& route,
                          const ConnectionSpawner& spawn) {
  for (;;) {
    auto offer = handoff.try_recv();
    if (!offer) return offer.error() != rt::QueueFailure::Closed;
    const std::string_view label = transport_label(offer->transport);
    spawn(route(std::move(*offer), label));
  }
}

}  // namespace

asio::awaitable<void> share_start_listeners(std::unique_ptr<TransferListenerState> listener,
                                            IncomingRouter route, ConnectionSpawner spawn,
                                            runtime::BeatHandle beat) {
  // The accept loop keeps no state between calls, so losing to the tick costs nothing.
  auto wait = [&listener] { return transfer_listener_accept_loop(*listener); };
  auto take = [&]() -> asio::awaitable<bool> {
    co_return route_waiting_offers(listener->handoff, route, spawn);
  };
  co_await runtime::pump_beside_ticks(std::move(beat), std::move(wait), std::move(take),
                                      {.hold_while_stopped = true, .beat_after_end = true});
}

asio::awaitable<void> share_start_quic_listener(std::unique_ptr<QuicListenerState> listener,
                                                IncomingRouter route, ConnectionSpawner spawn,
                                                runtime::BeatHandle beat) {
  // As over TCP: the accept loop may be abandoned at any wait without losing anything.
  auto wait = [&listener] { return quic_transfer_accept_loop(*listener); };
  auto take = [&]() -> asio::awaitable<bool> {
    co_return route_waiting_offers(listener->handoff, route, spawn);
  };
  co_await runtime::pump_beside_ticks(std::move(beat), std::move(wait), std::move(take),
                                      {.hold_while_stopped = true, .beat_after_end = true});
}

}  // namespace orb::share
