// The endpoint: its demux from connection id to connection, the accept queue, the
// batches of datagrams in and out of the socket, and the handle callers hold.
#include "orb/mesh/quic/endpoint.h"

#include <ngtcp2/ngtcp2.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "quic/connection_ids.h"
#include "quic/connection_state.h"
#include "quic/endpoint_core.h"

namespace orb::mesh {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Only queue_accept() applies this limit: with 64 connections already waiting for accept(), the
// next one is closed with CONNECTION_REFUSED rather than queued.
constexpr std::size_t kAcceptBacklog = 64;
// Received datagrams handled between two write passes (acknowledgements go out then).
constexpr std::size_t kDatagramsPerFlush = 64;
// How long a closing endpoint waits in all for a backed-up socket to take its close
// packets before it closes the socket.
constexpr std::chrono::milliseconds kCloseDrain{100};

// ngtcp2 copies both addresses into buffers inside `storage`, and storage.path points at those
// buffers. The storage must therefore stay in scope for as long as its path is in use.
void fill_path(ngtcp2_path_storage& storage, const udp::endpoint& local, const udp::endpoint& remote) {
  ngtcp2_path_storage_init(&storage, local.data(), static_cast<ngtcp2_socklen>(local.size()),
                           remote.data(), static_cast<ngtcp2_socklen>(remote.size()), nullptr);
}

}  // namespace

// The notifiers are built from the member executor_, declared before them, because the parameter
// has been moved from by then. The receive loop cannot be started here: it needs
// shared_from_this(), which works only once a shared_ptr owns the core, hence the separate
// start().
QuicEndpointCore::QuicEndpointCore(asio::any_io_executor executor,
                                   std::unique_ptr<DatagramSocket> socket,
                                   std::shared_ptr<QuicServerConfig> server,
                                   QuicTransportValues values)
    : executor_(std::move(executor)),
      socket_(std::move(socket)),
      server_(std::move(server)),
      values_(values),
      guard_(values.handshakes),
      accept_changed_(executor_),
      idle_changed_(executor_) {
  random_bytes(reset_secret_.data(), reset_secret_.size());
  auto local = socket_->local_address();
  // Read once and kept: the path of each datagram and the address family check in connect() use
  // this copy.
  if (local) local_ = *local;
}

// The loop is handed a shared_ptr to the core, so the core stays alive while the loop runs, even
// after the endpoint's handle is gone.
void QuicEndpointCore::start() {
  asio::co_spawn(executor_, receive_loop(shared_from_this()), asio::detached);
}

// The id is recorded twice: in the connection, so that remove() can find all its entries, and in
// the demux. An id that is already mapped goes over to the new connection. The copy into cids must
// come first, since the second use moves the string away.
void QuicEndpointCore::register_cid(const std::shared_ptr<QuicConnectionState>& connection,
                                    std::string cid) {
  connection->cids.push_back(cid);
  demux_[std::move(cid)] = connection;
}

// The caller must hold a shared_ptr of its own: demux_ and live_ may own the last others, and the
// loop still reads connection.cids after erasing from the demux. The accept queue is left alone,
// because accept() skips failed connections when it reaches them.
void QuicEndpointCore::remove(QuicConnectionState& connection) {
  for (const auto& cid : connection.cids) {
    auto found = demux_.find(cid);
    // The id may have been registered again for another connection since, and that entry must
    // survive.
    if (found != demux_.end() && found->second.get() == &connection) demux_.erase(found);
  }
  connection.cids.clear();
  // Expired entries are swept out on the way. A removal during flush() does not disturb its loop,
  // which walks flushing_ and not this vector.
  std::erase_if(dirty_, [&](const auto& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == &connection;
  });
  std::erase_if(live_, [&](const auto& strong) { return strong.get() == &connection; });
  if (live_.empty()) idle_changed_.notify();
}

void QuicEndpointCore::queue_accept(std::shared_ptr<QuicConnectionState> connection) {
  if (accept_queue_.size() >= kAcceptBacklog) {
    connection->close_local(0x2 /* CONNECTION_REFUSED */, "accept queue full", false);
    return;
  }
  accept_queue_.push_back(std::move(connection));
  accept_changed_.notify();
}

// Two flags keep the work down: write_scheduled puts a connection in dirty_ once, and
// flush_posted_ posts one flush for all of them. Ten calls over three connections in one turn
// leave three entries and one posted flush. The posted handler holds only a weak pointer, so it
// does not prolong the core's life.
void QuicEndpointCore::schedule_write(QuicConnectionState& connection) {
  if (connection.write_scheduled) return;
  connection.write_scheduled = true;
  dirty_.push_back(connection.weak_from_this());
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

// The slots from out_sent_ up to out_count_ are still to be sent. If 10 are queued and the socket
// takes 6, out_sent_ becomes 6 and the next call offers slots 6 to 9. Packets written in between
// are appended behind them, until the storage is full.
void QuicEndpointCore::send_batch() {
  // A closing endpoint sends whether or not a writability wait is pending: nothing
  // would send after it.
  while (out_count_ > 0 && (!send_blocked_ || closed_)) {
    // Rebuilt on each pass, as the entries are only views into out_storage_ and the first unsent
    // slot moves with out_sent_.
    outgoing_.clear();
    for (std::size_t i = out_sent_; i < out_count_; ++i) {
      outgoing_.push_back(DatagramOut{out_peers_[i], std::span<const std::uint8_t>(
                                                         out_storage_[i].data(), out_lengths_[i])});
    }
    auto sent = socket_->send_batch(outgoing_);
    if (sent) out_sent_ += *sent;
    if (sent && out_sent_ < out_count_) {
      if (!closed_) {
        // Set before the wait is spawned: while it is set, an open endpoint does not enter the
        // loop again, so a second wait cannot start beside the first.
        send_blocked_ = true;
        asio::co_spawn(executor_, wait_writable(shared_from_this()), asio::detached);
        return;
      }
      // Closing: the close packets are in this batch and the socket closes next, so a
      // backed-up socket is waited for here, for a bounded time.
      if (wait_writable_before(close_deadline_)) continue;
    }
    // All sent, or dropped: on a local socket fault (loss recovery resends them) or
    // once a closing endpoint's wait is over.
    out_count_ = 0;
    // Both indexes return to zero together, since packet_buffer() hands out slot out_count_ and
    // the next send starts at out_sent_.
    out_sent_ = 0;
    return;
  }
}

// True means only that another send is worth trying: a poll that timed out or failed returns it
// too. The caller then sends once more, and if the socket is still full the next call finds the
// deadline passed and returns false, which ends the loop. This blocks the executor's thread, so it
// is kept for closing.
bool QuicEndpointCore::wait_writable_before(std::chrono::steady_clock::time_point deadline) {
  const int descriptor = socket_->native_handle();
  // Rounded up, so that 0.3 ms left still waits 1 ms; rounding down would give 0 and end the wait
  // early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (descriptor < 0 || left.count() <= 0) return false;
  pollfd writable{descriptor, POLLOUT, 0};
  ::poll(&writable, 1, static_cast<int>(left.count()));
  return true;
}

// The queue and closed_ are checked again after every wake-up, because another accept() may have
// taken the connection first or the queued one may have failed.
asio::awaitable<tl::expected<std::shared_ptr<QuicConnection>, QuicError>>
QuicEndpointCore::accept() {
  for (;;) {
    while (!accept_queue_.empty()) {
      auto next = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      // A connection can fail while it sits in the queue; the caller never sees it.
      if (next->failed()) continue;
      co_return std::make_shared<QuicConnection>(std::move(next));
    }
    if (closed_) co_return tl::make_unexpected(QuicError::of(QuicErrorKind::EndpointClosed));
    co_await accept_changed_.wait();
  }
}

// Returns at once when nothing is live. The loop looks again after a wake-up, as a connection may
// have been added between the notification and the resumption.
asio::awaitable<void> QuicEndpointCore::wait_until_idle() {
  while (!live_.empty()) co_await idle_changed_.wait();
}

// The order matters. closed_ is set first, so that send_batch() ignores a pending writability wait
// and datagrams are no longer handled. The connections then queue their close packets, the batch
// is sent, and only after that is the socket closed. The first call decides the code and reason;
// later ones do nothing.
void QuicEndpointCore::close(std::uint64_t code, std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  close_deadline_ = std::chrono::steady_clock::now() + kCloseDrain;
  // A copy, so that a connection leaving live_ while it closes cannot invalidate the loop, and so
  // that each stays alive until this function returns.
  auto connections = live_;
  for (auto& connection : connections) connection->close_local(code, reason, true);
  send_batch();
  accept_queue_.clear();
  // A waiting accept() wakes to an empty queue and a set closed_, and returns EndpointClosed.
  accept_changed_.notify();
  socket_->close();
  demux_.clear();
  live_.clear();
  // Comes after live_ is emptied, or a woken wait_until_idle() would find connections and wait
  // again.
  idle_changed_.notify();
}

// The unnamed parameter is held in the coroutine's frame and so keeps the core alive across every
// suspension. The loop reads batches until one comes back empty, and only then waits for the
// socket to become readable.
asio::awaitable<void> QuicEndpointCore::receive_loop(
    std::shared_ptr<QuicEndpointCore> /*keep_alive*/) {
  while (!closed_) {
    auto batch = socket_->receive_batch();
    if (!batch) {
      if (closed_) break;
      log::emit(log::Level::Debug, kQuicLogTarget, "a QUIC endpoint's socket failed a receive",
                {{"error", batch.error().message()}});
      const auto waited = co_await socket_->wait_readable();
      if (waited) break;
      continue;
    }
    if (batch->empty()) {
      const auto waited = co_await socket_->wait_readable();
      if (waited && closed_) break;
      continue;
    }
    // A batch may hold thousands of datagrams (GRO joins runs of them); answering
    // only after the last would hold every acknowledgement back for the whole batch,
    // which the peer reads as a longer round trip and sends less.
    std::size_t since_flush = 0;
    for (const auto& datagram : *batch) {
      handle_datagram(datagram.peer, datagram.bytes);
      // A batch of 150 datagrams is flushed after the 64th and the 128th, and the flush behind the
      // loop answers the last 22.
      if (++since_flush == kDatagramsPerFlush) {
        flush();
        since_flush = 0;
      }
    }
    flush();
    // Let timers and the application run between batches.
    co_await asio::post(executor_, asio::use_awaitable);
  }
}

// Started by send_batch() when the socket is full. The leftover batch goes first; then flush()
// gives a write pass to the connections that were held back in dirty_. If the socket fills again,
// send_batch() has already spawned the next wait, so the flush is left to that one. After close()
// there is nothing to do, as it has sent or dropped the batch itself.
asio::awaitable<void> QuicEndpointCore::wait_writable(
    std::shared_ptr<QuicEndpointCore> /*keep_alive*/) {
  co_await socket_->wait_writable();
  send_blocked_ = false;
  if (closed_) co_return;
  send_batch();
  if (!send_blocked_) flush();
}

void QuicEndpointCore::handle_datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
  if (closed_ || bytes.empty()) return;
  ngtcp2_version_cid version_cid{};
  // Short-header packets do not carry the length of their connection id, so the decoder has to be
  // told the length this endpoint gives its own ids.
  const int decoded = ngtcp2_pkt_decode_version_cid(&version_cid, bytes.data(), bytes.size(), kCidLength);
  if (decoded != 0) return;  // not QUIC v1 or garbage: dropped
  ngtcp2_path_storage path;
  fill_path(path, local_, from);
  auto found = demux_.find(cid_view(version_cid.dcid, version_cid.dcidlen));
  if (found != demux_.end()) {
    // Copied out of the demux: reading the datagram may remove the connection, and this reference
    // keeps it alive until the call returns.
    auto connection = found->second;
    connection->read_datagram(path.path, bytes);
    return;
  }
  // Without a server configuration the endpoint only dials, so a datagram for an unknown id is
  // dropped.
  if (!server_) return;
  handle_new_initial(from, path.path, bytes);
}

// Walks all live connections, counting inbound ones that are neither established nor failed.
// from_address ignores the port and takes in only validated addresses, since an unproven source
// may not be the real sender. With five handshakes from one host, two of them back from a Retry,
// total is 5 and from_address is 2.
HandshakeCounts QuicEndpointCore::handshake_counts(const udp::endpoint& from) const {
  HandshakeCounts counts;
  for (const auto& connection : live_) {
    if (!connection->server() || connection->established() || connection->failed()) continue;
    ++counts.total;
    if (connection->address_validated() && connection->remote().address() == from.address()) {
      ++counts.from_address;
    }
  }
  return counts;
}

// `write` fills the next free slot in place and returns the length; 0 leaves the slot unclaimed.
// The packet leaves with the next send_batch(), normally from the flush after the datagram.
template <class Write>
void QuicEndpointCore::send_stateless(const udp::endpoint& to, Write write) {
  if (batch_full()) send_batch();
  std::uint8_t* buffer = packet_buffer();
  if (buffer == nullptr) return;  // the socket is backed up: the peer's Initial is lost
  const std::size_t length = write(std::span<std::uint8_t>(buffer, kMaxPacket));
  if (length == 0) return;
  packet_written(to, length);
}

// Nothing is allocated for the peer until the guard says Take; a Retry or a refusal is built from
// the packet's header alone.
void QuicEndpointCore::handle_new_initial(const udp::endpoint& from, const ngtcp2_path& path,
                                          std::span<const std::uint8_t> bytes) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, bytes.data(), bytes.size()) != 0) return;
  const auto decision = guard_.decide(header, from, handshake_counts(from), quic_timestamp_now());
  switch (decision.verdict) {
    case QuicHandshakeGuard::Verdict::Drop:
      return;
    case QuicHandshakeGuard::Verdict::Retry:
      send_stateless(from, [&](std::span<std::uint8_t> out) {
        return guard_.write_retry(out, header, from, quic_timestamp_now());
      });
      return;
    case QuicHandshakeGuard::Verdict::Refuse:
      send_stateless(from, [&](std::span<std::uint8_t> out) {
        return QuicHandshakeGuard::write_refusal(out, header);
      });
      return;
    case QuicHandshakeGuard::Verdict::Take:
      break;
  }
  auto connection = std::make_shared<QuicConnectionState>(*this, true, from, values_);
  // An original id is present only if the Initial carried a Retry token that verified, which shows
  // that the peer receives at this address.
  connection->set_address_validated(decision.original_dcid.has_value());
  const ngtcp2_cid* original = decision.original_dcid ? &*decision.original_dcid : nullptr;
  auto started = connection->start_server(path, header, *server_, original);
  if (!started) {
    log::emit(log::Level::Debug, kQuicLogTarget,
              "an inbound QUIC connection could not be taken; still accepting on this endpoint",
              {{"error", started.error()}});
    // Takes back any ids the failed start had registered; the connection is not in live_ yet.
    remove(*connection);
    return;
  }
  // Must precede the read: a connection removed while reading its first packet would otherwise be
  // added to live_ afterwards and stay there.
  add_live(connection);
  connection->read_datagram(path, bytes);
}

void QuicEndpointCore::flush() {
  flush_posted_ = false;
  // write_out() may call schedule_write(), which appends to dirty_; the swap keeps that away from
  // the vector being walked.
  std::swap(dirty_, flushing_);
  dirty_.clear();
  for (auto& weak : flushing_) {
    auto connection = weak.lock();
    if (!connection) continue;
    // Cleared before the write, so that the connection can ask for another pass from inside
    // write_out().
    connection->write_scheduled = false;
    connection->write_out();
    // No flush is posted for these: wait_writable() runs one when the socket drains. The second
    // test avoids a duplicate entry if write_out() has rescheduled the connection itself.
    if (send_blocked_ && !connection->write_scheduled) {
      // What was not written waits for the socket; retry the rest after.
      connection->write_scheduled = true;
      dirty_.push_back(connection);
    }
  }
  flushing_.clear();
  send_batch();
}

std::string quic_address_text(const udp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

tl::expected<std::shared_ptr<QuicEndpoint>, QuicError> QuicEndpoint::create(
    const asio::any_io_executor& executor, std::unique_ptr<DatagramSocket> socket,
    std::shared_ptr<QuicServerConfig> server, QuicTransportValues values) {
  auto core = std::make_shared<QuicEndpointCore>(executor, std::move(socket), std::move(server), values);
  core->start();
  return std::make_shared<QuicEndpoint>(std::move(core));
}

// Coroutines may still hold the core at this point; closing it wakes those waiting in accept() or
// wait_until_idle(). After an explicit close() this does nothing.
QuicEndpoint::~QuicEndpoint() { core_->close(0, ""); }

tl::expected<udp::endpoint, std::error_code> QuicEndpoint::local_address() const {
  return core_->socket().local_address();
}

// Returns before the handshake has run, so success means only that dialing began. Each failure
// here is a Connect error carrying the peer's address.
tl::expected<std::shared_ptr<QuicConnection>, QuicError> QuicEndpoint::connect(
    const udp::endpoint& peer, std::shared_ptr<QuicClientConfig> config, QuicDialOptions options) {
  const auto refuse = [&](std::string why) {
    QuicError error = QuicError::with_detail(QuicErrorKind::Connect, std::move(why));
    error.address = quic_address_text(peer);
    return tl::make_unexpected(std::move(error));
  };
  if (core_->closed()) return refuse("the endpoint is closed");
  if (!config) return refuse("no client configuration");
  if (core_->local().protocol() != peer.protocol()) {
    return refuse("the endpoint's address family differs from the peer's");
  }
  auto state = std::make_shared<QuicConnectionState>(*core_, false, peer,
                                                     options.transport.value_or(core_->values()));
  ngtcp2_path_storage path;
  fill_path(path, core_->local(), peer);
  auto started = state->start_client(path.path, std::move(config), options.resume);
  if (!started) {
    // The state never reached live_, but ids it registered before failing must leave the demux.
    core_->remove(*state);
    return refuse(started.error());
  }
  core_->add_live(state);
  // The first flight is built on the executor's next turn, so what the caller writes
  // on early streams meanwhile travels with the ClientHello.
  core_->schedule_write(*state);
  if (state->failed()) {
    return refuse(state->failure_text());
  }
  return std::make_shared<QuicConnection>(std::move(state));
}

// The local copy keeps the core alive if the endpoint is destroyed during the wait, which then
// ends with EndpointClosed. An awaitable starts only when awaited, so the endpoint must still
// exist at that moment.
asio::awaitable<tl::expected<std::shared_ptr<QuicConnection>, QuicError>> QuicEndpoint::accept() {
  auto core = core_;
  co_return co_await core->accept();
}

void QuicEndpoint::close(std::uint64_t error_code, std::string_view reason) {
  core_->close(error_code, reason);
}

asio::awaitable<void> QuicEndpoint::wait_until_idle() {
  auto core = core_;
  co_await core->wait_until_idle();
}

// Takes the same route as a datagram from the socket, then flushes at once, so that replies do not
// wait for a posted turn.
void QuicEndpoint::receive_datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
  core_->handle_datagram(from, bytes);
  core_->flush();
}

DatagramStats QuicEndpoint::socket_stats() const { return core_->socket().stats(); }
std::size_t QuicEndpoint::connection_count() const { return core_->live_count(); }
std::uint64_t QuicEndpoint::stream_bytes_received() const { return core_->stream_bytes; }

asio::awaitable<void> quic_wait_until_idle(QuicEndpoint& endpoint) {
  co_await endpoint.wait_until_idle();
}

}  // namespace orb::mesh
