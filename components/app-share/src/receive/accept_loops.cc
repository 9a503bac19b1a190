/*
 * Accepts transfer connections over TCP and QUIC and spawns one task for each that is let in. Both
 * accept loops wait on their listener and on the hand-off queue at once and return when the queue
 * is ready, so a caller drains the queue and calls them again. A new connection passes a serve
 * function, which takes a slot from a bounded count of unauthenticated connections or closes it,
 * and then a task that runs the receive and logs a failed ending. Punched QUIC connections arrive
 * with a proven key and skip both the slot and the handshake.
 */
#include "orb/share/receive/accept_loops.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "orb/log/log.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/descriptor_budget.h"
#include "orb/rt/worker_lanes.h"
#include "orb/share/quic/quic_batch_receive.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_receiver.h"
#include "receive/socket_address.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// After an accept failure that is not the peer's doing (out of descriptors, say) the
// listener stays readable, so accepting again at once would spin.
constexpr std::chrono::milliseconds kAcceptFailurePause{100};

std::string peer_text(const tcp::endpoint& peer) {
  return socket_address_text(peer);
}

// Waits without accepting: the connection stays in the kernel's backlog until the loop takes it.
// An error of the wait itself leaves as an exception.
asio::awaitable<void> tcp_readable(tcp::acceptor& acceptor) {
  co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
}

// Serves every connection the endpoint accepts; ends only when the endpoint closed.
// Between two accepts it does not suspend, so it may be abandoned at any wait.
asio::awaitable<void> quic_accept_connections(QuicListenerState& state) {
  for (;;) {
    auto accepted = co_await state.endpoint->accept();
    if (!accepted) {
      // Only a closed endpoint ends the loop; other accept errors are logged and the next
      // connection is awaited. The flag in the state tells quic_transfer_accept_loop not to come
      // back here.
      if (accepted.error().kind == mesh::QuicErrorKind::EndpointClosed) {
        state.endpoint_closed = true;
        co_return;
      }
      log::debug(kListenerLogTarget, "QUIC accept failed", {{"error", accepted.error().display()}});
      continue;
    }
    quic_transfer_serve(state, std::move(*accepted));
  }
}

}  // namespace

UnauthenticatedConnections::UnauthenticatedConnections(std::size_t limit)
    : limit_(limit), state_(std::make_shared<State>()) {}

// Takes a slot by compare-and-exchange rather than by adding first and checking after, so the
// count never passes the limit, not even briefly. With a limit of 2 and 1 held, two racing callers
// both read 1; one stores 2, the other's exchange fails, reloads 2 and returns null.
std::shared_ptr<void> UnauthenticatedConnections::try_take() {
  std::size_t held = state_->count.load();
  do {
    // A failed exchange writes the current count into held, so each retry tests the limit against
    // a fresh value.
    if (held >= limit_) return nullptr;
  } while (!state_->count.compare_exchange_weak(held, held + 1));
  // The deleter owns a share of the state, so a slot may outlive the object it was taken from.
  auto state = state_;
  // The deleter gives the slot back; the pointer itself only marks that one is held.
  return std::shared_ptr<void>(state.get(), [state](void*) { state->count.fetch_sub(1); });
}

// The listening descriptor is released from its wrapper into the acceptor, which owns and closes
// it from here on.
TransferListenerState::TransferListenerState(const asio::any_io_executor& executor,
                                             TcpTransferListener listener,
                                             IncomingShareContext share_context,
                                             rt::QueueReceiver<IncomingOffer> handoff_queue,
                                             ConnectionSpawner spawner)
    : tcp(executor, tcp::v4(), listener.release().release()),
      handoff(std::move(handoff_queue)),
      share(std::move(share_context)),
      spawn(std::move(spawner)) {
  boost::system::error_code ignored;
  // The accept loop calls accept synchronously after a readiness wait. If the waiting connection
  // has vanished by then, a blocking accept would hold the thread; this way it reports
  // would_block.
  tcp.non_blocking(true, ignored);
}

// Tells the transport from the peer's address alone: the whole IPv4 loopback block and the single
// IPv6 loopback address count as RadioProxy, everything else as Tcp.
Transport tcp_peer_transport(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4() && address.to_v4().is_loopback()) return Transport::RadioProxy;
  if (address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback()) {
    return Transport::RadioProxy;
  }
  return Transport::Tcp;
}

// The error itself picks the level, so a connection that ends in an expected way stays out of the
// error log. The TCP and QUIC tasks share this.
void log_incoming_connection_end(const ShareError& error, const tcp::endpoint& peer) {
  if (error.is_expected_ending()) {
    log::debug(kListenerLogTarget, "incoming connection ended before completing a transfer",
               {{"error", error.display()}, {"peer", peer_text(peer)}});
  } else {
    log::error(kListenerLogTarget, "incoming transfer handler failed",
               {{"error", error.display()}, {"peer", peer_text(peer)}});
  }
}

// Everything is taken by value because the task outlives the call that spawned it. The slot moves
// into the session's inputs, so how long it stays taken is up to the session.
asio::awaitable<void> incoming_stream_connection_task(tcp::socket socket, tcp::endpoint peer,
                                                      IncomingShareContext share,
                                                      std::shared_ptr<void> slot, bool own_thread) {
  ReceiverSessionInputs inputs{std::make_unique<TcpPeerStream>(std::move(socket)),
                               peer,
                               share.identity,
                               share.settings,
                               share.receive,
                               share.store,
                               std::move(share.offers),
                               std::move(slot),
                               kUnauthenticatedHandshakeLimit,
                               share.transport};
  inputs.awaiting = share.awaiting;
  inputs.own_thread = own_thread;
  auto ended = co_await receiver_session(std::move(inputs));
  if (!ended) log_incoming_connection_end(ended.error(), peer);
}

void transfer_listener_serve_tcp(TransferListenerState& state, tcp::socket socket,
                                 const tcp::endpoint& peer) {
  const std::uint64_t soft_limit = rt::descriptor_soft_limit();
  // The new descriptor's own number is measured against the limit. The system hands out the lowest
  // free number, so a high one shows that those below it are in use.
  if (rt::descriptor_reserve_reached(socket.native_handle(), soft_limit)) {
    log::debug(kListenerLogTarget,
               "refusing an incoming connection: the descriptors kept for the service are reached",
               {{"peer", peer_text(peer)},
                {"descriptor", socket.native_handle()},
                {"reserved", rt::descriptor_reserve(soft_limit)}});
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  // From here on, any return that drops the slot gives it back through its deleter.
  auto slot = state.unauthenticated.try_take();
  if (!slot) {
    log::debug(kListenerLogTarget, "too many unauthenticated incoming connections; closing",
               {{"peer", peer_text(peer)}, {"limit", kUnauthenticatedLimit}});
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  log::info(kListenerLogTarget, "accepted incoming connection", {{"peer", peer_text(peer)}});
  boost::system::error_code nodelay;
  socket.set_option(tcp::no_delay(true), nodelay);
  // Without the option the connection still works, so a failure is logged and serving goes on.
  if (nodelay) {
    log::debug(kListenerLogTarget, "failed to set TCP_NODELAY", {{"error", nodelay.message()}});
  }
  // A copy for this connection: the transport differs by peer, and the listener's own context must
  // stay whole for the next one.
  IncomingShareContext share = state.share;
  share.transport = tcp_peer_transport(peer);
  if (state.lane) {
    // The descriptor moves to the lane's event loop, so the connection's reads, writes
    // and timers all wake the lane's thread.
    auto lane = state.lane();
    boost::system::error_code moved;
    // assign needs the protocol, and the socket's own address tells it. A failure here lands in
    // moved and skips the steps below.
    const auto protocol = socket.local_endpoint(moved).protocol();
    tcp::socket on_lane(lane);
    if (!moved) {
      // After a successful release neither socket owns the descriptor until assign takes it, which
      // is why a failed assign has to close it by hand.
      const auto native = socket.release(moved);
      if (!moved) {
        on_lane.assign(protocol, native, moved);
        if (moved) ::close(native);
      }
    }
    // If the failure came before the release, the old socket still owns the descriptor and closes
    // it when this function returns. The slot is given back as well.
    if (moved) {
      log::debug(kListenerLogTarget, "could not move a connection to its lane; closing",
                 {{"peer", peer_text(peer)}, {"error", moved.message()}});
      return;
    }
    state.spawn(rt::run_on(lane, incoming_stream_connection_task(std::move(on_lane), peer,
                                                                 std::move(share), std::move(slot),
                                                                 true)));
    return;
  }
  state.spawn(incoming_stream_connection_task(std::move(socket), peer, std::move(share),
                                              std::move(slot), false));
}

QuicListenerState::QuicListenerState(std::shared_ptr<mesh::QuicEndpoint> quic_endpoint,
                                     IncomingShareContext share_context,
                                     rt::QueueReceiver<IncomingOffer> handoff_queue,
                                     UnauthenticatedConnections counted, ConnectionSpawner spawner)
    : endpoint(std::move(quic_endpoint)),
      handoff(std::move(handoff_queue)),
      share(std::move(share_context)),
      unauthenticated(std::move(counted)),
      spawn(std::move(spawner)) {
  // Fixed once for the whole listener, unlike TCP, where each peer's address decides.
  share.transport = Transport::Quic;
}

// Proves the peer's key first and receives the batch after. The slot is held through the
// handshake, so a connection that stalls there counts against the limit until it ends.
asio::awaitable<void> incoming_quic_connection_task(std::shared_ptr<mesh::QuicConnection> connection,
                                                    IncomingShareContext share,
                                                    std::shared_ptr<void> slot) {
  const auto remote = connection->remote_address();
  const tcp::endpoint peer(remote.address(), remote.port());
  // Starts out as the timeout error: when run_until comes back empty nothing overwrites it, and
  // the failure branch below reports it as it stands.
  tl::expected<mesh::AuthenticatedQuic, mesh::QuicError> proven =
      tl::make_unexpected(mesh::QuicError::with_detail(
          mesh::QuicErrorKind::Handshake, "the handshake did not finish in time"));
  // Without a clock there is no deadline, and the handshake is awaited for as long as it takes.
  if (share.receive && share.receive->clock) {
    rt::Clock& clock = *share.receive->clock;
    auto finished = co_await rt::run_until(clock, clock.now() + kUnauthenticatedHandshakeLimit,
                                           mesh::quic_authenticate_accepted(connection));
    if (finished) proven = std::move(*finished);
  } else {
    proven = co_await mesh::quic_authenticate_accepted(connection);
  }
  if (!proven) {
    log::debug(kListenerLogTarget, "QUIC accept failed",
               {{"error", proven.error().display()}, {"peer", peer_text(peer)}});
    connection->close(0, "handshake");
    co_return;
  }
  QuicIncoming incoming{std::move(proven->connection), proven->peer_key, peer, std::move(slot)};
  auto ended = co_await quic_receive_batch(std::move(incoming), std::move(share));
  if (!ended) log_incoming_connection_end(ended.error(), peer);
}

// Called from the accept loop between two waits, so it must not suspend; all waiting is left to
// the spawned task.
void quic_transfer_serve(QuicListenerState& state, std::shared_ptr<mesh::QuicConnection> connection) {
  const auto remote = connection->remote_address();
  const tcp::endpoint peer(remote.address(), remote.port());
  // Taken before the task is spawned, so a burst of connections cannot pile up more handshakes
  // than the limit allows.
  auto slot = state.unauthenticated.try_take();
  if (!slot) {
    log::debug(kListenerLogTarget, "too many unauthenticated incoming connections; closing",
               {{"peer", peer_text(peer)}, {"limit", kUnauthenticatedLimit}});
    connection->close(0, "busy");
    return;
  }
  log::info(kListenerLogTarget, "accepted incoming connection", {{"peer", peer_text(peer)}});
  state.spawn(incoming_quic_connection_task(std::move(connection), state.share, std::move(slot)));
}

void quic_punched_serve(QuicListenerState& state, mesh::AcceptedPeer accepted) {
  const auto remote = accepted.connection->remote_address();
  const tcp::endpoint peer(remote.address(), remote.port());
  log::info(kListenerLogTarget, "accepted a punched QUIC connection", {{"peer", peer_text(peer)}});
  // The null slot means this connection is not counted: its key came with it, so there is no
  // unauthenticated phase to bound.
  QuicIncoming incoming{std::move(accepted.connection), accepted.key, peer, nullptr};
  // The lambda takes parameters instead of captures because a coroutine keeps its parameters in
  // its own frame. Captures would live in the lambda object, a temporary that is gone once this
  // statement ends.
  state.spawn([](QuicIncoming incoming, IncomingShareContext share) -> asio::awaitable<void> {
    // Copied out first, since incoming is moved away on the next line and the address is needed
    // for the log after it.
    const auto peer = incoming.peer_addr;
    auto ended = co_await quic_receive_batch(std::move(incoming), std::move(share));
    if (!ended) log_incoming_connection_end(ended.error(), peer);
  }(std::move(incoming), state.share));
}

// Returns once the hand-off queue is ready, and is meant to be called again after the queue is
// drained. What must last between calls, the closed flag and the punched queue, lives in the
// state.
asio::awaitable<void> quic_transfer_accept_loop(QuicListenerState& state) {
  while (!state.endpoint_closed) {
    if (!state.punched) {
      auto woken = co_await rt::select_fair(state.handoff.ready(), quic_accept_connections(state));
      if (woken.index() == 0) co_return;
      // The accepting member finishes only after setting endpoint_closed, so this leads out of the
      // loop to the last wait.
      continue;
    }
    // The punched queue is only waited on for readiness: its item is taken below, so
    // losing the race takes nothing with it.
    auto woken =
        co_await rt::select_fair(state.handoff.ready(), quic_accept_connections(state), state.punched->ready());
    if (woken.index() == 0) co_return;
    if (woken.index() != 2) continue;
    auto next = state.punched->try_recv();
    if (next) {
      quic_punched_serve(state, std::move(*next));
    } else if (next.error() == rt::QueueFailure::Closed) {
      log::debug(kListenerLogTarget, "the punched QUIC connections' queue closed; accepting on the transfer endpoint alone");
      // A closed queue would be ready on every pass and make the loop spin. Without it the next
      // pass takes the two-member wait above.
      state.punched.reset();
    }
  }
  // With the endpoint closed, connections already running may still hand over offers. Returning
  // without this wait would send a repeating caller round in a tight loop.
  co_await state.handoff.ready();
}

asio::awaitable<void> transfer_listener_accept_loop(TransferListenerState& state) {
  for (;;) {
    // Both members only wait for readiness; the winner's work happens below, so the
    // member that loses takes nothing with it.
    auto woken = co_await rt::select_fair(state.handoff.ready(), tcp_readable(state.tcp));
    if (woken.index() == 0) co_return;
    tcp::endpoint peer;
    boost::system::error_code error;
    tcp::socket socket = state.tcp.accept(peer, error);
    // The connection that made the listener readable can be gone by now, which is no failure; the
    // loop waits again.
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) {
      const proto::IoError failure = io_error_from_socket(error);
      // A connection its peer gave up is no trouble of the listener's, so the next accept follows
      // without the pause.
      if (proto::io_error_kind_is_peer_gone(failure.kind())) {
        log::debug(kListenerLogTarget, "TCP accept aborted by the peer",
                   {{"error", failure.display()}});
      } else {
        log::error(kListenerLogTarget, "failed to accept TCP connection",
                   {{"error", failure.display()}});
        co_await state.share.receive->clock->sleep_for(kAcceptFailurePause);
      }
      continue;
    }
    transfer_listener_serve_tcp(state, std::move(socket), peer);
  }
}

}  // namespace orb::share
