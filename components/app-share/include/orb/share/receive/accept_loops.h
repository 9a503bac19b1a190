// The incoming side of the transfer port: the accept loop over the TCP listener and the
// hand-off queue of offers, and the task of each accepted connection. Every connection
// runs a byte-stream receiver session of its own; a session that has authenticated its
// sender and read the first offer puts it on the hand-off queue, and the accept loop
// wakes whoever runs it (the share module's incoming task) to route it. The loop waits
// on both sources in a fair order, so a flood of connections cannot starve the offers
// and the other way round. The QUIC endpoint is a listener of its own with its own
// hand-off queue: its accept loop runs on the endpoint's strand, authenticates every
// connection in the connection's own task (a handshake slow to finish holds up no
// other connection) and wakes the QUIC incoming task in the same way.
//
// A connection nobody has authenticated yet costs a task and a socket, so at most
// kUnauthenticatedLimit of them run per listener: one more is closed at once (DEBUG
// "too many unauthenticated incoming connections; closing"), and each must finish its
// handshake within kUnauthenticatedHandshakeLimit. Once authenticated, a connection no
// longer counts.
//
// Nothing that happens to one connection stops the loop: accept failures are logged and
// accepting goes on, and a connection's failure ends its own task, logged at DEBUG when
// it is an expected ending (the peer went away, a refusal, a cancel) and at ERROR
// otherwise.
#pragma once

#include "orb/mesh/connection/quic_exchange.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/rt/queue.h"
#include "orb/share/core/share_error.h"
#include "orb/share/receive/tcp_transfer_listener.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/transfer/incoming_offer.h"

namespace orb::share {

inline constexpr std::size_t kUnauthenticatedLimit = 64;
inline constexpr std::chrono::seconds kUnauthenticatedHandshakeLimit{30};
// Offers waiting to be routed before a receiver's hand-off waits for room.
inline constexpr std::size_t kHandoffQueueCapacity = 64;

// Counts the connections of one listener whose sender has not authenticated yet.
class UnauthenticatedConnections {
 public:
  explicit UnauthenticatedConnections(std::size_t limit = kUnauthenticatedLimit);
  // A slot held for as long as the returned value lives; null when all are taken.
  std::shared_ptr<void> try_take();
  std::size_t held() const { return state_->count.load(); }

 private:
  struct State {
    std::atomic<std::size_t> count{0};
  };
  std::size_t limit_;
  std::shared_ptr<State> state_;
};

// The transport of a TCP connection from `peer`: RadioProxy from a loopback address
// (127.0.0.0/8, or exactly ::1), Tcp otherwise, an IPv4-mapped loopback address included.
Transport tcp_peer_transport(const boost::asio::ip::tcp::endpoint& peer);

// Starts a connection's task; the listener never waits for it.
using ConnectionSpawner = std::function<void(boost::asio::awaitable<void>)>;
// The executor the next accepted connection runs on.
using ConnectionLane = std::function<boost::asio::any_io_executor()>;

// The listener as its accept loop owns it.
struct TransferListenerState {
  TransferListenerState(const boost::asio::any_io_executor& executor, TcpTransferListener tcp,
                        IncomingShareContext share, rt::QueueReceiver<IncomingOffer> handoff,
                        ConnectionSpawner spawn);

  boost::asio::ip::tcp::acceptor tcp;
  rt::QueueReceiver<IncomingOffer> handoff;
  IncomingShareContext share;
  UnauthenticatedConnections unauthenticated;
  ConnectionSpawner spawn;
  // When set, each accepted TCP connection moves to the executor it gives and its task
  // runs there from start to end; when empty, on the spawner's.
  ConnectionLane lane;
};

// Accepts connections, starting a task for each, until an offer waits in the hand-off
// queue or the queue is closed; the caller then takes the offers with try_recv. It
// takes nothing off the queue and keeps no state of its own between calls, so a loop
// abandoned at any wait (the incoming task's heartbeat tick wins) loses neither a
// connection nor an offer. The queue cannot close while the state holds its sender.
boost::asio::awaitable<void> transfer_listener_accept_loop(TransferListenerState& state);

// INFO "accepted incoming connection", TCP_NODELAY on (DEBUG "failed to set
// TCP_NODELAY" when refused), and the connection's task started with its transport
// (tcp_peer_transport) in its context, or the connection closed at once when the
// unauthenticated connections are all taken. The task runs on the state's lane when it
// has one.
void transfer_listener_serve_tcp(TransferListenerState& state, boost::asio::ip::tcp::socket socket,
                                 const boost::asio::ip::tcp::endpoint& peer);

// The receiver session over one accepted TCP connection, its ending logged: DEBUG
// "incoming connection ended before completing a transfer" for an expected ending,
// ERROR "incoming transfer handler failed" otherwise. `own_thread`: the socket's event
// loop is a worker lane, not the shared pool.
boost::asio::awaitable<void> incoming_stream_connection_task(boost::asio::ip::tcp::socket socket,
                                                             boost::asio::ip::tcp::endpoint peer,
                                                             IncomingShareContext share,
                                                             std::shared_ptr<void> slot,
                                                             bool own_thread = false);

// The QUIC endpoint as its accept loop owns it. `unauthenticated` is the TCP listener's
// count, so that both listeners together keep the one limit; `spawn` starts a
// connection's task on the endpoint's strand.
struct QuicListenerState {
  QuicListenerState(std::shared_ptr<mesh::QuicEndpoint> endpoint, IncomingShareContext share,
                    rt::QueueReceiver<IncomingOffer> handoff,
                    UnauthenticatedConnections unauthenticated, ConnectionSpawner spawn);

  std::shared_ptr<mesh::QuicEndpoint> endpoint;
  rt::QueueReceiver<IncomingOffer> handoff;
  IncomingShareContext share;
  UnauthenticatedConnections unauthenticated;
  ConnectionSpawner spawn;
  // Set once accept() said the endpoint closed; the loop then only waits for offers.
  bool endpoint_closed = false;
  // Connections the candidate exchange's endpoints accepted and authenticated (punched
  // through a NAT or relayed); none once that queue closed.
  std::shared_ptr<rt::QueueReceiver<mesh::AcceptedPeer>> punched;
};

// Accepts the endpoint's connections, starting a task for each, until an offer waits in
// the hand-off queue or the queue is closed, as transfer_listener_accept_loop does. It
// waits on nothing but QuicEndpoint::accept() and the queue's readiness; accept takes a
// connection off the endpoint's queue only as it returns, so a loop abandoned at any
// wait loses no connection. Runs on the endpoint's strand.
boost::asio::awaitable<void> quic_transfer_accept_loop(QuicListenerState& state);

// A connection accepted on the endpoint: its task started with one of the
// unauthenticated slots (INFO "accepted incoming connection"), or the connection closed
// at once when none is free.
void quic_transfer_serve(QuicListenerState& state, std::shared_ptr<mesh::QuicConnection> connection);

// A connection the candidate exchange accepted, already authenticated: its receive
// starts at once (INFO "accepted a punched QUIC connection").
void quic_punched_serve(QuicListenerState& state, mesh::AcceptedPeer accepted);

// One accepted QUIC connection: the handshake (at most kUnauthenticatedHandshakeLimit;
// DEBUG "QUIC accept failed" when it fails), then quic_receive_batch with the context
// naming Quic whatever the peer's address, holding `slot` until the batch's key checks
// passed; its ending logged as log_incoming_connection_end says. Runs on the endpoint's
// strand.
boost::asio::awaitable<void> incoming_quic_connection_task(
    std::shared_ptr<mesh::QuicConnection> connection, IncomingShareContext share,
    std::shared_ptr<void> slot);

// How one connection's ending is logged.
void log_incoming_connection_end(const ShareError& error,
                                 const boost::asio::ip::tcp::endpoint& peer);

}  // namespace orb::share
