/*
 * Runs a TURN allocation as a datagram socket for QUIC. turn_allocation_into_quic_socket fills the
 * shared state, then spawns the tasks on the allocation's strand: a reader and a refresher, plus a
 * keepalive on UDP or a writer on TLS. Inbound messages pass from the reader through turn_demux,
 * which answers waiting requests or queues peer data for RelayDatagramSocket. Outbound datagrams
 * are wrapped as ChannelData or Send indications, then sent straight over UDP or queued for the
 * TLS writer. RelayShared guards its maps with one mutex each, and its gone flag says the relayed
 * candidate needs replacing.
 */
#include "orb/mesh/turn/relay_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/turn/relay_demux.h"
#include "orb/mesh/turn/turn_stream_transaction.h"
#include "orb/rt/periodic_timer.h"
#include "orb/stun/turn_messages.h"
#include "orb/stun/turn_stream_frame.h"

namespace orb::mesh {
namespace asio = boost::asio;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so the tasks can log
// them and end normally.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class RelaySocketCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay socket"; }
  std::string message(int value) const override {
    switch (static_cast<RelaySocketErrc>(value)) {
      case RelaySocketErrc::Stopped:
        return "the relay socket has stopped";
      case RelaySocketErrc::ConnectionClosed:
        return "the relay connection has closed";
    }
    // An error_code holds a plain int, so values outside the enumerators can arrive here.
    return "relay socket error";
  }
};

std::string relayed_text(const RelayShared& shared) { return relay_peer_text(shared.relayed); }

// The relay's side is over when the reader stops: waiting requests fail at once, the
// inbound queue closes behind what is queued (its only sender goes with the reader),
// and the relayed candidate is to be replaced.
struct ReaderEnd {
  std::shared_ptr<RelayShared> shared;
  ~ReaderEnd() {
    // Declared outside the locked scope, so the slots are destroyed, and their requests released,
    // after pending_mutex is free again.
    std::map<stun::TransactionId, RelayAnswerSlot> waiting;
    {
      std::lock_guard lock(shared->pending_mutex);
      // Set under the same lock that turn_relay_request holds while adding a slot. A request
      // either sees the flag or has its slot swept up by the swap, so none is left waiting on a
      // reader that has gone.
      shared->reader_ended = true;
      waiting.swap(shared->pending);
    }
    shared->gone = true;
  }
};

asio::awaitable<void> udp_reader(std::shared_ptr<RelayShared> shared, RelayInboundSender inbound) {
  // Does its work in the destructor, so each way out of the coroutine is covered, including an
  // abort that destroys it.
  const ReaderEnd end{shared};
  DatagramSocket& socket = *shared->udp;
  for (;;) {
    auto batch = socket.receive_batch();
    if (!batch) {
      log::warn(kTurnSocketLogTarget, "relay socket read failed; giving up",
                {{"error", batch.error().message()}, {"relayed", relayed_text(*shared)}});
      co_return;
    }
    for (const auto& datagram : *batch) {
      // A UDP socket can receive from any host, so only datagrams from the server's address and
      // port reach the demultiplexer.
      if (datagram.peer != shared->server) {
        log::trace(kTurnSocketLogTarget, "dropping a datagram that did not come from the relay",
                   {{"from", relay_peer_text(datagram.peer)}});
        continue;
      }
      // Cuts a datagram to kRelayUdpReadBuffer bytes. ChannelData that loses data this way no
      // longer matches its length field and is dropped as malformed.
      turn_demux(*shared, datagram.bytes.subspan(0, std::min(datagram.bytes.size(), kRelayUdpReadBuffer)),
                 inbound);
    }
    // Reads on until a batch comes back empty, and only then waits, so whatever is already queued
    // is handled first.
    if (!batch->empty()) continue;
    if (const auto waited = co_await socket.wait_readable()) {
      log::warn(kTurnSocketLogTarget, "relay socket read failed; giving up",
                {{"error", waited.message()}, {"relayed", relayed_text(*shared)}});
      co_return;
    }
  }
}

// A relay that ends without a TLS close_notify, or whose process went away with bytes
// unread (a reset), has closed the connection just the same.
bool closed_by_peer(const boost::system::error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
         error == asio::error::connection_reset;
}

// Splits before it reads, so bytes already in the stream's buffer are handled without waiting for
// more. Each pass takes one message, or reads one chunk when the buffer holds no complete one.
asio::awaitable<void> tls_reader(std::shared_ptr<RelayShared> shared,
                                 std::shared_ptr<RelayStream> stream, RelayInboundSender inbound) {
  const ReaderEnd end{shared};
  std::vector<std::uint8_t> chunk(kTurnStreamReadChunk);
  for (;;) {
    auto split = stun::turn_stream_frame_split(stream->buffer);
    if (auto* message = std::get_if<stun::TurnStreamMessage>(&split)) {
      turn_demux(*shared, message->bytes, inbound);
      continue;
    }
    std::string failure;
    // Once framing is lost, the start of the next message cannot be found, so the connection is
    // given up.
    if (auto* broken = std::get_if<stun::TurnStreamOutOfFrame>(&split)) {
      failure = broken->text();
    } else {
      auto read = co_await stream->tls.async_read_some(asio::buffer(chunk), kTuple);
      const auto error = std::get<0>(read);
      const std::size_t length = std::get<1>(read);
      if (closed_by_peer(error) || (!error && length == 0)) {
        failure = "the relay closed the connection";
      } else if (error) {
        failure = error.message();
      } else {
        stream->buffer.insert(stream->buffer.end(), chunk.begin(),
                              chunk.begin() + static_cast<std::ptrdiff_t>(length));
        continue;
      }
    }
    log::warn(kTurnSocketLogTarget, "relay stream read failed; giving up",
              {{"error", failure}, {"relayed", relayed_text(*shared)}});
    co_return;
  }
}

struct WriterEnd {
  std::shared_ptr<RelayShared> shared;
  // Only raises the flag. Requests still waiting are left to their timeout or to the reader's end.
  ~WriterEnd() { shared->gone = true; }
};

// Each message written whole and on its own, as it comes.
asio::awaitable<void> tls_writer(std::shared_ptr<RelayShared> shared,
                                 std::shared_ptr<RelayStream> stream,
                                 rt::QueueReceiver<std::vector<std::uint8_t>> queue) {
  const WriterEnd end{shared};
  for (;;) {
    auto next = co_await queue.recv();
    // The queue has closed and nothing is left to write.
    if (!next) co_return;
    auto written = co_await asio::async_write(stream->tls, asio::buffer(*next), kTuple);
    auto error = std::get<0>(written);
    // A short write is treated as a failure, since the relay would take the next message for the
    // rest of this one.
    if (!error && std::get<1>(written) != next->size()) error = asio::error::eof;
    if (error) {
      log::warn(kTurnSocketLogTarget, "relay stream write failed; giving up",
                {{"error", error.message()}});
      co_return;
    }
  }
}

// Runs one refresh cycle per period until a cycle reports that the relay refused the refresh.
// Requests that merely fail do not stop it.
asio::awaitable<void> refresh_task(std::shared_ptr<RelayShared> shared, rt::Clock::duration period) {
  rt::PeriodicTimer timer(shared->clock, period);
  // The first tick is at once; the first cycle is one period in.
  co_await timer.tick();
  for (;;) {
    co_await timer.tick();
    if (!co_await turn_refresh_cycle(shared)) co_return;
  }
}

// Counts peer data only: requests to the relay and keepalives raise neither counter.
std::uint64_t sent_so_far(const RelayShared& shared) {
  return shared.sent_channel_data.load() + shared.sent_send_indications.load();
}

asio::awaitable<void> keepalive_task(std::shared_ptr<RelayShared> shared, rt::Clock::duration period) {
  RelayKeepalive keepalive{sent_so_far(*shared)};
  rt::PeriodicTimer timer(shared->clock, period);
  co_await timer.tick();
  for (;;) {
    co_await timer.tick();
    // The running total goes in each period along with the state kept since the start, so the
    // decision can rest on whether peer data has been sent.
    if (!turn_keepalive_due(keepalive, sent_so_far(*shared))) continue;
    // A STUN indication gets no response, so nothing is registered in pending for it.
    const auto indication = stun::stun_binding_indication_build();
    const DatagramOut out{shared->server, indication};
    auto sent = shared->udp->send_batch(std::span<const DatagramOut>(&out, 1));
    std::error_code failed = sent ? std::error_code{} : sent.error();
    // Sending nothing is not an error to send_batch, so it is made one for the log. The keepalive
    // is not tried again before the next period.
    if (sent && *sent == 0) failed = std::make_error_code(std::errc::operation_would_block);
    if (failed) {
      log::trace(kTurnSocketLogTarget, "could not send the NAT keepalive",
                 {{"error", RelayError::send(failed).display()}, {"relayed", relayed_text(*shared)}});
    }
  }
}

// What a datagram to `peer` becomes on the relay path, and which counter it raises.
struct Wrapped {
  std::vector<std::uint8_t> message;
  bool channel_data = false;
};

// The number of the peer's channel once the relay has confirmed it.
std::optional<std::uint16_t> confirmed_channel(RelayShared& shared, const RelayPeer& peer) {
  std::optional<RelayChannelBinding> binding;
  {
    std::lock_guard lock(shared.channels_mutex);
    binding = turn_channel_lookup(shared.channels, peer);
  }
  // A number that is only reserved counts as no channel: the relay may not know it yet and would
  // drop ChannelData sent on it.
  if (!binding || !binding->confirmed) return std::nullopt;
  return binding->number;
}

Wrapped wrap(RelayShared& shared, const RelayPeer& peer, std::span<const std::uint8_t> bytes) {
  if (const auto number = confirmed_channel(shared, peer)) {
    // The last argument is true on TLS, where ChannelData must be padded to a multiple of four
    // bytes.
    return {stun::turn_channel_data_build(*number, bytes, shared.carrier == RelayCarrierKind::Tls), true};
  }
  return {stun::turn_send_indication_build(peer, bytes), false};
}

void count_sent(RelayShared& shared, bool channel_data) {
  (channel_data ? shared.sent_channel_data : shared.sent_send_indications).fetch_add(1);
}

}  // namespace

const std::error_category& relay_socket_category() {
  // One instance for the whole program, because error categories are compared by address.
  static const RelaySocketCategory category;
  return category;
}

std::error_code make_error_code(RelaySocketErrc errc) {
  return {static_cast<int>(errc), relay_socket_category()};
}

// Takes the carrier size from the server's address family and the overhead from the relayed one,
// which can differ. IPv4 for both gives 1472 - 47 = 1425, IPv6 for both 1452 - 59 = 1393, and an
// IPv4 server with an IPv6 relayed address 1472 - 59 = 1413.
std::uint16_t relay_socket_max_payload(const RelayPeer& server, const RelayPeer& relayed) {
  const int carrier = server.address().is_v6() ? 1452 : 1472;
  const int overhead = relayed.address().is_v6() ? 59 : 47;
  return static_cast<std::uint16_t>(carrier - overhead);
}

// Start and ceiling are the same and discovery is off, so QUIC does not probe for packets larger
// than the relay path was sized for.
QuicTransportValues relay_transport_values(std::uint16_t payload, QuicTransportValues values) {
  values.initial_mtu = payload;
  values.max_mtu = payload;
  values.path_mtu_discovery = false;
  return values;
}

// Stamps the peer's traffic time, then queues a copy of the payload, which is a view into the
// reader's buffer. The stamp comes first, so a peer whose datagram is dropped on a full queue
// still counts as active for the refresh cycle.
void turn_inbound_push(RelayShared& shared, const RelayPeer& peer,
                       std::span<const std::uint8_t> payload, RelayInboundSender& inbound) {
  {
    std::lock_guard lock(shared.traffic_mutex);
    shared.traffic[peer] = shared.clock->now();
  }
  auto queued = inbound.try_send(RelayInbound{{payload.begin(), payload.end()}, peer});
  // A closed queue means nobody reads any more, which is not counted as a drop; only a full one
  // is.
  if (queued || queued.error().reason == rt::QueueFailure::Closed) return;
  shared.inbound_drops.fetch_add(1);
  log::trace(kTurnSocketLogTarget, "inbound relay queue full; dropping a datagram",
             {{"peer", relay_peer_text(peer)}});
}

// True with a confirmed channel or a recorded permission. The two locks are taken one after the
// other, so no order between them has to be kept.
bool turn_peer_carried(RelayShared& shared, const RelayPeer& peer) {
  {
    std::lock_guard lock(shared.channels_mutex);
    const auto binding = turn_channel_lookup(shared.channels, peer);
    if (binding && binding->confirmed) return true;
  }
  std::lock_guard lock(shared.permitted_mutex);
  return shared.permitted.contains(peer);
}

// Routes one message from either reader. ChannelData and Data indications become inbound
// datagrams, and anything else must be a STUN response whose transaction id has a slot in pending.
// What fits nowhere is logged and dropped without ending the reader.
void turn_demux(RelayShared& shared, std::span<const std::uint8_t> message,
                RelayInboundSender& inbound) {
  const auto frame = turn_relay_frame(message, shared.carrier);
  if (std::holds_alternative<RelayChannelDataMalformed>(frame)) {
    log::trace(kTurnSocketLogTarget, "dropping a malformed ChannelData message from the relay");
    return;
  }
  if (const auto* data = std::get_if<RelayChannelData>(&frame)) {
    std::optional<RelayPeer> peer;
    {
      std::lock_guard lock(shared.channels_mutex);
      // Can change the table as well as read it: an unconfirmed or retired number in use is bound
      // again, so the lock covers a write.
      peer = turn_channel_resolve_inbound(shared.channels, data->channel);
    }
    if (!peer) {
      log::trace(kTurnSocketLogTarget, "dropping ChannelData on a channel we never asked for",
                 {{"channel", data->channel}});
      return;
    }
    turn_inbound_push(shared, *peer, data->payload, inbound);
    return;
  }
  if (const auto indication = stun::turn_data_indication_parse(message)) {
    const RelayPeer& peer = indication->first;
    // The relay forwards this peer, so it still holds a permission for it: a permission
    // this side let lapse before the peer began to send is taken back.
    if (!turn_peer_carried(shared, peer)) {
      {
        std::lock_guard lock(shared.permitted_mutex);
        shared.permitted.insert(peer);
      }
      log::debug(kTurnSocketLogTarget, "a peer this socket no longer permits is sending; permitting it again",
                 {{"peer", relay_peer_text(peer)}});
    }
    turn_inbound_push(shared, peer, indication->second, inbound);
    return;
  }
  auto parsed = stun::stun_message_parse(message);
  if (!parsed) {
    log::trace(kTurnSocketLogTarget, "dropping a datagram from the relay that is not a STUN message");
    return;
  }
  std::optional<RelayAnswerSlot> slot;
  {
    std::lock_guard lock(shared.pending_mutex);
    const auto waiting = shared.pending.find(parsed->transaction_id);
    if (waiting != shared.pending.end()) {
      // Moved out and erased under the lock but answered after it. A repeated response to the same
      // transaction then finds no slot and is dropped.
      slot.emplace(std::move(waiting->second));
      shared.pending.erase(waiting);
    }
  }
  if (!slot) {
    log::trace(kTurnSocketLogTarget, "dropping a relay response nothing is waiting for",
               {{"message_type", parsed->message_type}});
    return;
  }
  (void)slot->send(std::move(*parsed));
}

// The QUIC endpoint's socket on a relay. Used from the allocation's strand only.
class RelayDatagramSocket final : public DatagramSocket {
 public:
  // A batch of 0 is raised to 1, as receive_batch would otherwise never take anything from the
  // queue itself. shared_ is read from socket_, not from the moved-from parameter, and relies on
  // socket_ being declared first.
  RelayDatagramSocket(std::shared_ptr<RelaySocket> socket, std::size_t batch)
      : socket_(std::move(socket)), shared_(socket_->shared_), batch_(std::max<std::size_t>(batch, 1)) {}

  // The relayed address is the one peers send to, so QUIC sees it as its own instead of the local
  // port.
  tl::expected<asio::ip::udp::endpoint, std::error_code> local_address() const override {
    return shared_->relayed;
  }

  // Collects up to batch_ datagrams without waiting. The returned views point into received_, so
  // they last only until the next call clears it.
  tl::expected<std::span<const DatagramIn>, std::error_code> receive_batch() override {
    received_.clear();
    views_.clear();
    if (closed_) return tl::unexpected(std::make_error_code(std::errc::operation_canceled));
    // Goes first because wait_readable took it from the queue ahead of those still there.
    if (held_) {
      received_.push_back(std::move(*held_));
      held_.reset();
    }
    bool stopped = false;
    {
      std::lock_guard lock(socket_->inbound_mutex_);
      while (received_.size() < batch_) {
        auto next = socket_->inbound_->try_recv();
        if (!next) {
          stopped = next.error() == rt::QueueFailure::Closed;
          break;
        }
        received_.push_back(std::move(*next));
      }
    }
    // A stopped relay is reported only once the queue is drained, so datagrams that arrived before
    // the end are still delivered.
    if (received_.empty() && stopped) return tl::unexpected(make_error_code(RelaySocketErrc::Stopped));
    for (const auto& datagram : received_) views_.push_back(DatagramIn{datagram.peer, datagram.payload});
    ++stats_.receive_calls;
    stats_.datagrams_received += views_.size();
    return std::span<const DatagramIn>(views_);
  }

  tl::expected<std::size_t, std::error_code> send_batch(std::span<const DatagramOut> datagrams) override {
    if (closed_) return tl::unexpected(std::make_error_code(std::errc::operation_canceled));
    ++stats_.send_calls;
    return shared_->carrier == RelayCarrierKind::Udp ? send_udp(datagrams) : send_tls(datagrams);
  }

  // Finds out whether a datagram is there by taking one, and keeps it in held_ for the next
  // receive_batch.
  asio::awaitable<std::error_code> wait_readable() override {
    for (;;) {
      if (closed_) co_return std::make_error_code(std::errc::operation_canceled);
      if (held_) co_return std::error_code{};
      {
        std::lock_guard lock(socket_->inbound_mutex_);
        auto next = socket_->inbound_->try_recv();
        if (next) {
          held_ = std::move(*next);
          co_return std::error_code{};
        }
        if (next.error() == rt::QueueFailure::Closed) {
          co_return closed_ ? std::make_error_code(std::errc::operation_canceled)
                            : make_error_code(RelaySocketErrc::Stopped);
        }
      }
      // Awaited with inbound_mutex_ released, since close needs that lock. The loop then checks
      // afresh, for a close as well as for data.
      co_await socket_->inbound_->ready();
    }
  }

  asio::awaitable<std::error_code> wait_writable() override {
    if (shared_->carrier == RelayCarrierKind::Udp) co_return co_await shared_->udp->wait_writable();
    if (!parked_) co_return std::error_code{};
    // Moving the contents out leaves parked_ engaged, so send_tls takes nothing more while this
    // waits for room. The reset comes only after the queue has answered.
    auto queued = co_await shared_->writer->send(std::move(*parked_));
    parked_.reset();
    if (!queued) co_return make_error_code(RelaySocketErrc::ConnectionClosed);
    co_return std::error_code{};
  }

  void close() override {
    // Set before the queue closes, so a waiting reader reports a cancelled operation and not a
    // stopped relay.
    closed_ = true;
    std::lock_guard lock(socket_->inbound_mutex_);
    socket_->inbound_->close();
  }

  DatagramStats stats() const override { return stats_; }

 private:
  // One sendmmsg for the whole batch; a zero-byte datagram counts as sent and sends
  // nothing. ChannelData goes as its 4-byte header and the caller's bytes, two pieces of
  // one datagram; a Send indication is built whole.
  tl::expected<std::size_t, std::error_code> send_udp(std::span<const DatagramOut> datagrams) {
    messages_.clear();
    headers_.clear();
    outgoing_.clear();
    kinds_.clear();
    // outgoing_ keeps views into headers_ and messages_. Reserving for the whole batch stops
    // either vector from moving its elements while those views are in use.
    headers_.reserve(datagrams.size());
    messages_.reserve(datagrams.size());
    for (const auto& datagram : datagrams) {
      if (datagram.bytes.empty()) continue;
      const auto binding = confirmed_channel(*shared_, datagram.peer);
      // Parallel to outgoing_, so the first `went` entries tell which counter each sent datagram
      // raises.
      kinds_.push_back(binding.has_value());
      if (binding) {
        const auto& header = headers_.emplace_back(stun::turn_channel_data_header(*binding, datagram.bytes.size()));
        outgoing_.push_back(DatagramOut{shared_->server, datagram.bytes, header});
      } else {
        const auto& message = messages_.emplace_back(stun::turn_send_indication_build(datagram.peer, datagram.bytes));
        outgoing_.push_back(DatagramOut{shared_->server, message});
      }
    }
    std::size_t went = 0;
    if (!outgoing_.empty()) {
      auto sent = shared_->udp->send_batch(outgoing_);
      if (!sent) return tl::unexpected(sent.error());
      went = *sent;
    }
    for (std::size_t i = 0; i < went; ++i) count_sent(*shared_, kinds_[i]);
    stats_.datagrams_sent += went;
    // How many of the caller's datagrams that covers, leading empty ones included.
    std::size_t covered = 0;
    // Walks the caller's list until the sent messages are used up. For A, an empty one and B with
    // one message sent, A and the empty one are covered and B stops the loop, giving 2.
    std::size_t messages = 0;
    for (const auto& datagram : datagrams) {
      if (!datagram.bytes.empty()) {
        if (messages == went) break;
        ++messages;
      }
      ++covered;
    }
    return covered;
  }

  // Offers to the writer queue without waiting. A full queue keeps the datagram in hand
  // and holds the endpoint until wait_writable has queued it.
  tl::expected<std::size_t, std::error_code> send_tls(std::span<const DatagramOut> datagrams) {
    std::size_t taken = 0;
    for (const auto& datagram : datagrams) {
      // While a datagram is parked nothing more is taken, which keeps the order; a result of 0
      // sends the caller to wait_writable.
      if (parked_) break;
      if (datagram.bytes.empty()) {
        ++taken;
        continue;
      }
      auto wrapped = wrap(*shared_, datagram.peer, datagram.bytes);
      auto queued = shared_->writer->try_send(std::move(wrapped.message));
      if (!queued && queued.error().reason == rt::QueueFailure::Closed) {
        // Datagrams taken earlier in this call are reported first; the next call then meets the
        // closed queue and returns the error.
        if (taken == 0) return tl::unexpected(make_error_code(RelaySocketErrc::ConnectionClosed));
        break;
      }
      // The parked datagram counts as sent and taken, so the caller must not offer it again. If A
      // is queued and B finds the queue full, the result is 2 and C stays with the caller.
      if (!queued) parked_ = std::move(queued.error().item);
      count_sent(*shared_, wrapped.channel_data);
      ++stats_.datagrams_sent;
      ++taken;
    }
    return taken;
  }

  // Keeps the relay's tasks running for as long as QUIC holds this adapter, since the destructor
  // of RelaySocket aborts them.
  std::shared_ptr<RelaySocket> socket_;
  std::shared_ptr<RelayShared> shared_;
  std::size_t batch_;
  bool closed_ = false;
  // At most one datagram, taken by wait_readable and not yet delivered.
  std::optional<RelayInbound> held_;
  std::vector<RelayInbound> received_;
  std::vector<DatagramIn> views_;
  std::vector<std::vector<std::uint8_t>> messages_;
  std::vector<std::array<std::uint8_t, 4>> headers_;
  std::vector<DatagramOut> outgoing_;
  std::vector<bool> kinds_;
  // A wrapped message that found the writer queue full; used on TLS only.
  std::optional<std::vector<std::uint8_t>> parked_;
  DatagramStats stats_;
};

// The tasks hold the shared state but not this object, so they do not keep it alive and this
// destructor can run while they do.
RelaySocket::~RelaySocket() {
  for (const auto& task : tasks_) task.abort();
}

std::uint16_t RelaySocket::max_payload() const {
  return relay_socket_max_payload(shared_->server, shared_->relayed);
}

std::unique_ptr<DatagramSocket> RelaySocket::datagram_socket(std::size_t batch) {
  // The adapter keeps this socket alive; the caller's reference is what it was made from.
  return std::make_unique<RelayDatagramSocket>(std::shared_ptr<RelaySocket>(self_.lock()), batch);
}

// Waits for the tasks one after another and ignores how each ended, so it returns once all of them
// have.
asio::awaitable<void> RelaySocketTasks::join() const {
  for (const auto& task : handles_) (void)co_await task.join();
}

// Takes the allocation over and returns a socket whose tasks are already spawned. Whatever a task
// uses has to be in the shared state before its spawn. Without a clock it falls back to a steady
// one.
std::shared_ptr<RelaySocket> turn_allocation_into_quic_socket(TurnAllocation allocation,
                                                              std::shared_ptr<rt::Clock> clock) {
  auto shared = std::make_shared<RelayShared>();
  // Read before auth is moved into the shared state below.
  shared->server = allocation.auth.server;
  shared->relayed = allocation.relayed;
  shared->lifetime = allocation.lifetime;
  shared->clock = clock ? std::move(clock) : std::make_shared<rt::SteadyClock>();
  shared->auth = std::move(allocation.auth);

  std::shared_ptr<RelaySocket> socket(new RelaySocket());
  // Lets datagram_socket hand out shared ownership later. It has to be locked for use, so it does
  // not keep the socket alive.
  socket->self_ = socket;
  socket->shared_ = shared;
  socket->strand_ = allocation.strand;
  // A cap of zero or less means none was given, and the default applies.
  const auto cap = allocation.keepalive_cap > rt::Clock::duration::zero()
                       ? allocation.keepalive_cap
                       : rt::Clock::duration(kRelayRefreshCap);
  socket->refresh_period_ = turn_refresh_period(allocation.lifetime, cap);
  auto inbound = rt::bounded_queue<RelayInbound>(kRelayInboundRoom);
  socket->inbound_.emplace(std::move(inbound.second));

  if (auto* udp = std::get_if<std::shared_ptr<DatagramSocket>>(&allocation.carrier)) {
    shared->carrier = RelayCarrierKind::Udp;
    shared->udp = std::move(*udp);
  } else {
    shared->carrier = RelayCarrierKind::Tls;
  }
  log::debug(kTurnSocketLogTarget, "TURN allocation wrapped as a QUIC socket",
             {{"relayed", relay_peer_text(shared->relayed)},
              {"server", relay_peer_text(shared->server)},
              {"keepalive_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   socket->refresh_period_)
                                   .count()},
              {"carrier", relay_carrier_label(shared->carrier)}});

  // One strand for all tasks: the TLS reader and writer use the same stream, which Asio does not
  // allow from two threads at once.
  const auto& strand = socket->strand_;
  if (shared->carrier == RelayCarrierKind::Udp) {
    socket->tasks_.push_back(rt::spawn(strand, udp_reader(shared, std::move(inbound.first))));
    socket->tasks_.push_back(rt::spawn(strand, refresh_task(shared, socket->refresh_period_)));
    const auto keepalive = turn_keepalive_period(RelayCarrierKind::Udp, socket->refresh_period_);
    socket->tasks_.push_back(rt::spawn(strand, keepalive_task(shared, *keepalive)));
  } else {
    // Turned from sole into shared ownership, as the reader and the writer each keep the stream
    // alive.
    std::shared_ptr<RelayStream> stream =
        std::move(std::get<std::unique_ptr<RelayStream>>(allocation.carrier));
    auto writer = rt::bounded_queue<std::vector<std::uint8_t>>(kRelayWriterRoom);
    // In place before the spawns, because refresh requests on TLS go out through this queue.
    shared->writer.emplace(std::move(writer.first));
    socket->tasks_.push_back(rt::spawn(strand, tls_reader(shared, stream, std::move(inbound.first))));
    socket->tasks_.push_back(rt::spawn(strand, refresh_task(shared, socket->refresh_period_)));
    socket->tasks_.push_back(rt::spawn(strand, tls_writer(shared, stream, std::move(writer.second))));
  }
  return socket;
}

}  // namespace orb::mesh
