#include "orb/mesh/quic/endpoint.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <set>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "quic/tls_session.h"

namespace orb::mesh {

namespace asio = boost::asio;
using asio::ip::udp;
using proto::IoError;
using proto::IoErrorKind;

namespace {

constexpr std::size_t kCidLength = 16;
constexpr std::size_t kAcceptBacklog = 64;
constexpr std::size_t kMaxPacket = 1500;
// Received datagrams handled between two write passes (acknowledgements go out then).
constexpr std::size_t kDatagramsPerFlush = 64;

ngtcp2_tstamp timestamp_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point time_of(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

void random_bytes(std::uint8_t* destination, std::size_t length) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, destination, length) != 0) {
    // The library's generator does not fail once initialised; keep the bytes defined.
    std::memset(destination, 0, length);
  }
}

// A connection id as the demux's key; found by view, so a lookup per datagram allocates
// nothing.
std::string cid_bytes(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string_view cid_view(const std::uint8_t* data, std::size_t length) {
  return std::string_view(reinterpret_cast<const char*>(data), length);
}

// Wakes every coroutine waiting on it; waiters re-check their condition.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor) : timer_(executor) {}
  void notify() {
    if (waiting_ > 0) timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (waiting_ == 0) timer_.expires_at(asio::steady_timer::time_point::max());
    ++waiting_;
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    --waiting_;
    // A caller's cancellation (a deadline) ends the wait by throwing.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
};

IoError not_connected(std::string_view why) {
  return IoError::with_text(IoErrorKind::NotConnected, std::string(why));
}

}  // namespace

struct QuicStreamState {
  std::int64_t id = -1;
  bool early = false;  // opened in a 0-RTT flight

  // Sending: the written bytes from the acknowledged offset on, each kept alive by its
  // owner until acknowledged.
  struct Chunk {
    std::uint64_t offset;
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;
  };
  std::deque<Chunk> chunks;
  std::uint64_t queued_end = 0;  // offset after the last byte written
  std::uint64_t sent_end = 0;    // offset after the last byte handed to the library
  std::uint64_t acked_end = 0;   // every byte before this is acknowledged
  bool finish_requested = false;
  bool fin_sent = false;
  bool send_closed = false;  // reset locally
  bool send_blocked = false;
  std::optional<IoError> send_error;  // stopped by the peer, refused early data

  // Receiving: the bytes that arrived in order, read from received_front on. One
  // buffer that keeps its capacity, so a datagram's payload costs a copy, not an
  // allocation.
  std::vector<std::uint8_t> received;
  std::size_t received_front = 0;
  bool fin_received = false;
  bool read_to_end = false;
  bool recv_stopped = false;
  std::optional<IoError> recv_error;

  bool closed = false;  // the library closed the stream

  std::uint64_t unacknowledged() const { return queued_end - acked_end; }
  std::size_t buffered() const { return received.size() - received_front; }
  void take_received(std::span<const std::uint8_t> bytes) {
    if (received_front == received.size()) {
      received.clear();
      received_front = 0;
    } else if (received_front >= kCompactAfter && received_front * 2 >= received.size()) {
      // Most of the buffer was read: move the rest to the front rather than grow.
      received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(received_front));
      received_front = 0;
    }
    received.insert(received.end(), bytes.begin(), bytes.end());
  }
  static constexpr std::size_t kCompactAfter = 256 * 1024;
  bool has_unsent() const {
    return !send_closed && !send_error && (sent_end < queued_end || (finish_requested && !fin_sent));
  }
};

class QuicConnectionState : public QuicTlsPeer,
                            public std::enable_shared_from_this<QuicConnectionState> {
 public:
  QuicConnectionState(QuicEndpointCore& core, bool server, udp::endpoint remote,
                      QuicTransportValues values)
      : core_(&core),
        server_(server),
        remote_(std::move(remote)),
        values_(values),
        timer_(executor()),
        changed_(executor()) {}
  ~QuicConnectionState() override;

  asio::any_io_executor executor() const;

  // QuicTlsPeer
  ngtcp2_conn* tls_conn() override { return conn_; }
  const PeerKeyCheck& tls_check() const override { return check_; }
  std::string_view tls_role() const override { return server_ ? "server" : "client"; }
  void tls_ticket(std::vector<std::uint8_t> session_data) override;

  tl::expected<void, std::string> start_client(const ngtcp2_path& path,
                                               std::shared_ptr<QuicClientConfig> config,
                                               bool resume);
  tl::expected<void, std::string> start_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& header,
                                               QuicServerConfig& config);

  void read_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> bytes);
  // Generates what is due and hands it to the endpoint's send queue.
  void write_out();
  void on_timer();
  void close_local(std::uint64_t code, std::string_view reason, bool application);
  void fail(std::string why);

  // What the handles ask.
  bool failed() const { return failure_.has_value(); }
  const std::string& failure_text() const { return *failure_; }
  bool established() const { return established_; }
  std::optional<QuicKey> proven_key() const { return proven_key_; }
  std::optional<QuicError> handshake_error() const { return handshake_error_; }
  bool zero_rtt() const { return zero_rtt_; }
  std::optional<EarlyDataOutcome> early_outcome() const { return early_outcome_; }
  const udp::endpoint& remote() const { return remote_; }
  std::size_t largest_received() const { return largest_received_; }
  std::size_t max_payload() const {
    return conn_ == nullptr ? 0 : ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  }
  Notifier& changed() { return changed_; }

  tl::expected<std::shared_ptr<QuicStreamState>, std::optional<QuicError>> try_open_stream();
  std::optional<std::shared_ptr<QuicStreamState>> take_incoming();
  void stream_wrote(QuicStreamState& stream);
  void stream_consumed(QuicStreamState& stream, std::size_t count);
  void stream_reset(QuicStreamState& stream, std::uint64_t code);
  void stream_stop(QuicStreamState& stream, std::uint64_t code);
  std::size_t send_bound() const { return values_.send_bound; }

  std::vector<std::string> cids;  // registered in the endpoint's demux
  bool write_scheduled = false;   // waits in the endpoint's next write pass

 private:
  friend struct ConnectionCallbacks;

  void notify() { changed_.notify(); }
  void arm_timer();
  asio::awaitable<void> timer_loop(std::shared_ptr<QuicConnectionState> self);
  void handshake_completed();
  void handshake_confirmed();
  void refuse_early_streams();
  void handle_library_error(int error);
  void send_close(const ngtcp2_connection_close_error& close);
  void store_ticket_if_proven();
  std::string close_text() const;
  void set_failure(std::string why);
  ngtcp2_callbacks callbacks() const;

  QuicEndpointCore* core_;
  bool server_;
  udp::endpoint remote_;
  QuicTransportValues values_;
  asio::steady_timer timer_;
  Notifier changed_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  PeerKeyCheck check_;
  std::shared_ptr<QuicClientConfig> client_config_;
  std::optional<QuicTicket> used_ticket_;
  std::vector<std::vector<std::uint8_t>> pending_tickets_;
  std::map<std::int64_t, std::shared_ptr<QuicStreamState>> streams_;
  std::deque<std::shared_ptr<QuicStreamState>> incoming_;
  std::deque<std::int64_t> sendable_;
  bool established_ = false;  // handshake completed (server) or confirmed (client)
  bool completed_ = false;    // the TLS handshake completed locally
  bool queued_for_accept_ = false;
  bool zero_rtt_ = false;
  std::optional<EarlyDataOutcome> early_outcome_;
  std::optional<QuicKey> proven_key_;
  std::optional<QuicError> handshake_error_;
  std::optional<std::string> failure_;
  std::size_t largest_received_ = 0;
  bool timer_running_ = false;
  ngtcp2_tstamp armed_expiry_ = 0;
  bool removed_ = false;
};

class QuicEndpointCore : public std::enable_shared_from_this<QuicEndpointCore> {
 public:
  QuicEndpointCore(asio::any_io_executor executor, std::unique_ptr<DatagramSocket> socket,
                   std::shared_ptr<QuicServerConfig> server, QuicTransportValues values)
      : executor_(std::move(executor)),
        socket_(std::move(socket)),
        server_(std::move(server)),
        values_(values),
        accept_changed_(executor_),
        idle_changed_(executor_) {
    random_bytes(reset_secret_.data(), reset_secret_.size());
    auto local = socket_->local_address();
    if (local) local_ = *local;
  }

  const asio::any_io_executor& executor() const { return executor_; }
  const udp::endpoint& local() const { return local_; }
  DatagramSocket& socket() { return *socket_; }
  const QuicTransportValues& values() const { return values_; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  bool closed() const { return closed_; }
  std::uint64_t stream_bytes = 0;

  void start() {
    asio::co_spawn(executor_, receive_loop(shared_from_this()), asio::detached);
  }

  void register_cid(const std::shared_ptr<QuicConnectionState>& connection,
                    std::string cid) {
    connection->cids.push_back(cid);
    demux_[std::move(cid)] = connection;
  }
  void unregister_cid(const std::string& cid) { demux_.erase(cid); }

  // The connection leaves the demux; its handles see it as gone.
  void remove(QuicConnectionState& connection) {
    for (const auto& cid : connection.cids) {
      auto found = demux_.find(cid);
      if (found != demux_.end() && found->second.get() == &connection) demux_.erase(found);
    }
    connection.cids.clear();
    std::erase_if(dirty_, [&](const auto& weak) {
      auto strong = weak.lock();
      return !strong || strong.get() == &connection;
    });
    std::erase_if(live_, [&](const auto& strong) { return strong.get() == &connection; });
    if (live_.empty()) idle_changed_.notify();
  }

  void add_live(std::shared_ptr<QuicConnectionState> connection) {
    live_.push_back(std::move(connection));
  }
  std::size_t live_count() const { return live_.size(); }

  void queue_accept(std::shared_ptr<QuicConnectionState> connection) {
    if (accept_queue_.size() >= kAcceptBacklog) {
      connection->close_local(0x2 /* CONNECTION_REFUSED */, "accept queue full", false);
      return;
    }
    accept_queue_.push_back(std::move(connection));
    accept_changed_.notify();
  }

  // Asks for a write pass over `connection` soon (once per turn of the executor).
  void schedule_write(QuicConnectionState& connection) {
    if (connection.write_scheduled) return;
    connection.write_scheduled = true;
    dirty_.push_back(connection.weak_from_this());
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush();
    });
  }

  // Appends one datagram to the outgoing batch; false when the batch is full.
  std::uint8_t* packet_buffer() {
    if (out_count_ == out_storage_.size()) return nullptr;
    return out_storage_[out_count_].data();
  }
  void packet_written(const udp::endpoint& to, std::size_t length) {
    out_peers_[out_count_] = to;
    out_lengths_[out_count_] = length;
    ++out_count_;
  }
  bool batch_full() const { return out_count_ == out_storage_.size(); }
  bool send_blocked() const { return send_blocked_; }

  // Sends the batch; what the socket does not take now stays for the writability wait.
  void send_batch() {
    if (out_count_ == 0 || send_blocked_) return;
    outgoing_.clear();
    for (std::size_t i = out_sent_; i < out_count_; ++i) {
      outgoing_.push_back(DatagramOut{out_peers_[i], std::span<const std::uint8_t>(
                                                         out_storage_[i].data(), out_lengths_[i])});
    }
    auto sent = socket_->send_batch(outgoing_);
    if (!sent) {
      // A local socket fault: the datagrams are dropped and loss recovery resends them.
      out_count_ = 0;
      out_sent_ = 0;
      return;
    }
    out_sent_ += *sent;
    if (out_sent_ >= out_count_) {
      out_count_ = 0;
      out_sent_ = 0;
      return;
    }
    send_blocked_ = true;
    asio::co_spawn(executor_, wait_writable(shared_from_this()), asio::detached);
  }

  asio::awaitable<tl::expected<std::shared_ptr<QuicConnection>, QuicError>> accept() {
    for (;;) {
      while (!accept_queue_.empty()) {
        auto next = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        if (next->failed()) continue;
        co_return std::make_shared<QuicConnection>(std::move(next));
      }
      if (closed_) co_return tl::make_unexpected(QuicError::of(QuicErrorKind::EndpointClosed));
      co_await accept_changed_.wait();
    }
  }

  asio::awaitable<void> wait_until_idle() {
    while (!live_.empty()) co_await idle_changed_.wait();
  }

  void close(std::uint64_t code, std::string_view reason) {
    if (closed_) return;
    closed_ = true;
    auto connections = live_;
    for (auto& connection : connections) connection->close_local(code, reason, true);
    send_batch();
    accept_queue_.clear();
    accept_changed_.notify();
    socket_->close();
    demux_.clear();
    live_.clear();
    idle_changed_.notify();
  }

  void handle_datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes);
  void flush();

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<QuicEndpointCore> /*keep_alive*/) {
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

  asio::awaitable<void> wait_writable(std::shared_ptr<QuicEndpointCore> /*keep_alive*/) {
    co_await socket_->wait_writable();
    send_blocked_ = false;
    if (closed_) co_return;
    send_batch();
    if (!send_blocked_) flush();
  }

  asio::any_io_executor executor_;
  std::unique_ptr<DatagramSocket> socket_;
  std::shared_ptr<QuicServerConfig> server_;
  QuicTransportValues values_;
  udp::endpoint local_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::map<std::string, std::shared_ptr<QuicConnectionState>, std::less<>> demux_;
  std::vector<std::shared_ptr<QuicConnectionState>> live_;
  std::deque<std::shared_ptr<QuicConnectionState>> accept_queue_;
  Notifier accept_changed_;
  Notifier idle_changed_;
  std::vector<std::weak_ptr<QuicConnectionState>> dirty_;
  std::vector<std::weak_ptr<QuicConnectionState>> flushing_;  // kept for its capacity
  bool flush_posted_ = false;
  bool closed_ = false;

  std::array<std::array<std::uint8_t, kMaxPacket>, 64> out_storage_{};
  std::array<udp::endpoint, 64> out_peers_{};
  std::array<std::size_t, 64> out_lengths_{};
  std::size_t out_count_ = 0;
  std::size_t out_sent_ = 0;
  bool send_blocked_ = false;
  std::vector<DatagramOut> outgoing_;
};

// ---- library callbacks -------------------------------------------------------------

struct ConnectionCallbacks {
  static QuicConnectionState& of(void* user_data) {
    return *static_cast<QuicConnectionState*>(user_data);
  }

  static void rand(std::uint8_t* destination, std::size_t length, const ngtcp2_rand_ctx*) {
    random_bytes(destination, length);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t length, void* user_data) {
    auto& connection = of(user_data);
    random_bytes(cid->data, length);
    cid->datalen = length;
    const auto& secret = connection.core_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    connection.core_->register_cid(connection.shared_from_this(), cid_bytes(cid->data, cid->datalen));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& connection = of(user_data);
    auto bytes = cid_bytes(cid->data, cid->datalen);
    std::erase(connection.cids, bytes);
    connection.core_->unregister_cid(bytes);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    of(user_data).handshake_completed();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    of(user_data).handshake_confirmed();
    return 0;
  }

  static int recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user_data) {
    auto& connection = of(user_data);
    if (level == NGTCP2_CRYPTO_LEVEL_EARLY && !connection.server_) connection.zero_rtt_ = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    auto& connection = of(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
    auto stream = std::make_shared<QuicStreamState>();
    stream->id = stream_id;
    connection.streams_[stream_id] = stream;
    connection.incoming_.push_back(stream);
    connection.notify();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t length,
                              void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found == connection.streams_.end() || found->second->recv_stopped) {
      // Nobody reads it: give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
      ngtcp2_conn_extend_max_offset(conn, length);
      return 0;
    }
    auto& stream = *found->second;
    connection.core_->stream_bytes += length;
    if (length > 0) stream.take_received(std::span(data, length));
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
    connection.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t length, void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found == connection.streams_.end()) return 0;
    auto& stream = *found->second;
    stream.acked_end = std::max(stream.acked_end, offset + length);
    while (!stream.chunks.empty() &&
           stream.chunks.front().offset + stream.chunks.front().bytes.size() <= stream.acked_end) {
      stream.chunks.pop_front();
    }
    connection.notify();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t code, void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found != connection.streams_.end()) {
      auto& stream = *found->second;
      stream.closed = true;
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
        if (!stream.fin_received && !stream.recv_error && !stream.recv_stopped) {
          stream.recv_error = IoError::with_text(
              IoErrorKind::ConnectionReset, fmt::format("the peer reset the stream (code {})", code));
        }
        if (!stream.send_closed && !stream.send_error &&
            !(stream.fin_sent && stream.acked_end >= stream.queued_end)) {
          stream.send_error = IoError::with_text(
              IoErrorKind::ConnectionReset, fmt::format("the peer stopped the stream (code {})", code));
        }
      }
      connection.streams_.erase(found);
    }
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    connection.notify();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found == connection.streams_.end() && ngtcp2_is_bidi_stream(stream_id) &&
        !ngtcp2_conn_is_local_stream(connection.conn_, stream_id)) {
      // A stream the peer reset before any of its data arrived still reaches the
      // acceptor, so the reset is seen rather than lost.
      auto stream = std::make_shared<QuicStreamState>();
      stream->id = stream_id;
      found = connection.streams_.emplace(stream_id, stream).first;
      connection.incoming_.push_back(stream);
    }
    if (found != connection.streams_.end() && !found->second->recv_error) {
      found->second->recv_error = IoError::with_text(
          IoErrorKind::ConnectionReset, fmt::format("the peer reset the stream (code {})", code));
    }
    connection.notify();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                    void* user_data, void*) {
    auto& connection = of(user_data);
    auto found = connection.streams_.find(stream_id);
    if (found != connection.streams_.end() && found->second->send_blocked) {
      found->second->send_blocked = false;
    }
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).notify();
    return 0;
  }

  static int early_data_rejected(ngtcp2_conn*, void* user_data) {
    of(user_data).refuse_early_streams();
    return 0;
  }
};

ngtcp2_callbacks QuicConnectionState::callbacks() const {
  ngtcp2_callbacks callbacks{};
  if (server_) {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = ConnectionCallbacks::rand;
  callbacks.get_new_connection_id = ConnectionCallbacks::get_new_connection_id;
  callbacks.remove_connection_id = ConnectionCallbacks::remove_connection_id;
  callbacks.handshake_completed = ConnectionCallbacks::handshake_completed;
  callbacks.handshake_confirmed = ConnectionCallbacks::handshake_confirmed;
  callbacks.recv_tx_key = ConnectionCallbacks::recv_tx_key;
  callbacks.stream_open = ConnectionCallbacks::stream_open;
  callbacks.recv_stream_data = ConnectionCallbacks::recv_stream_data;
  callbacks.acked_stream_data_offset = ConnectionCallbacks::acked_stream_data_offset;
  callbacks.stream_close = ConnectionCallbacks::stream_close;
  callbacks.stream_reset = ConnectionCallbacks::stream_reset;
  callbacks.extend_max_stream_data = ConnectionCallbacks::extend_max_stream_data;
  callbacks.extend_max_local_streams_bidi = ConnectionCallbacks::extend_max_local_streams_bidi;
  callbacks.early_data_rejected = ConnectionCallbacks::early_data_rejected;
  return callbacks;
}

// ---- connection --------------------------------------------------------------------

asio::any_io_executor QuicConnectionState::executor() const { return core_->executor(); }

QuicConnectionState::~QuicConnectionState() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

namespace {

void fill_path(ngtcp2_path_storage& storage, const udp::endpoint& local, const udp::endpoint& remote) {
  ngtcp2_path_storage_init(&storage, local.data(), static_cast<ngtcp2_socklen>(local.size()),
                           remote.data(), static_cast<ngtcp2_socklen>(remote.size()), nullptr);
}

void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                  const QuicTransportValues& values) {
  ngtcp2_settings_default(&settings);
  ngtcp2_transport_params_default(&params);
  settings.initial_ts = timestamp_now();
  quic_transport_values_apply(values, settings, params);
}

}  // namespace

tl::expected<void, std::string> QuicConnectionState::start_client(
    const ngtcp2_path& path, std::shared_ptr<QuicClientConfig> config, bool resume) {
  client_config_ = std::move(config);
  check_ = client_config_->check;
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_for(settings, params, values_);
  const auto callbacks = this->callbacks();
  int result = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
  if (result != 0) return tl::make_unexpected(std::string(ngtcp2_strerror(result)));
  if (resume && client_config_->resumption == QuicResumption::PerPeer && client_config_->sessions) {
    used_ticket_ = client_config_->sessions->take();
  }
  auto session = quic_tls_client_session(*client_config_, *this,
                                         used_ticket_ ? &*used_ticket_ : nullptr);
  if (!session) return tl::make_unexpected(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (used_ticket_ && !used_ticket_->transport_params.empty()) {
    ngtcp2_transport_params remembered{};
    if (ngtcp2_decode_transport_params(&remembered,
                                       NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                       used_ticket_->transport_params.data(),
                                       used_ticket_->transport_params.size()) == 0) {
      ngtcp2_conn_set_early_remote_transport_params(conn_, &remembered);
      // Streams may open at once; their first bytes leave with the ClientHello.
      zero_rtt_ = true;
    }
  }
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(values_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  core_->register_cid(shared_from_this(), cid_bytes(scid.data, scid.datalen));
  return {};
}

tl::expected<void, std::string> QuicConnectionState::start_server(const ngtcp2_path& path,
                                                                  const ngtcp2_pkt_hd& header,
                                                                  QuicServerConfig& config) {
  check_ = config.check;
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_for(settings, params, values_);
  params.original_dcid = header.dcid;
  const auto callbacks = this->callbacks();
  int result = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version,
                                      &callbacks, &settings, &params, nullptr, this);
  if (result != 0) return tl::make_unexpected(std::string(ngtcp2_strerror(result)));
  auto session = quic_tls_server_session(config, *this);
  if (!session) return tl::make_unexpected(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(values_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  core_->register_cid(shared_from_this(), cid_bytes(scid.data, scid.datalen));
  core_->register_cid(shared_from_this(), cid_bytes(header.dcid.data, header.dcid.datalen));
  return {};
}

void QuicConnectionState::read_datagram(const ngtcp2_path& path, std::span<const std::uint8_t> bytes) {
  if (conn_ == nullptr || failure_) return;
  largest_received_ = std::max(largest_received_, bytes.size());
  ngtcp2_pkt_info info{};
  const int result = ngtcp2_conn_read_pkt(conn_, &path, &info, bytes.data(), bytes.size(),
                                          timestamp_now());
  if (result != 0) {
    handle_library_error(result);
    return;
  }
  if (handshake_error_ && !failure_) {
    // The handshake completed but this side refused what it proved.
    ngtcp2_connection_close_error close{};
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, 42 /* bad_certificate */,
                                                               nullptr, 0);
    send_close(close);
    set_failure(handshake_error_->display());
    return;
  }
  core_->schedule_write(*this);
}

void QuicConnectionState::handle_library_error(int error) {
  if (error == NGTCP2_ERR_DRAINING) {
    set_failure(close_text());
    return;
  }
  if (error == NGTCP2_ERR_DROP_CONN) {
    set_failure("the connection was dropped");
    return;
  }
  ngtcp2_connection_close_error close{};
  std::string why;
  if (error == NGTCP2_ERR_CRYPTO) {
    // The TLS layer refused the handshake: tell the peer with the alert it chose.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &close, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    const int tls_error = ngtcp2_conn_get_tls_error(conn_);
    why = tls_error != 0 ? fmt::format("the TLS handshake failed: {}", gnutls_strerror(tls_error))
                         : fmt::format("the TLS handshake failed (alert {})",
                                       ngtcp2_conn_get_tls_alert(conn_));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
    why = fmt::format("the connection failed: {}", ngtcp2_strerror(error));
  }
  send_close(close);
  set_failure(std::move(why));
}

std::string QuicConnectionState::close_text() const {
  ngtcp2_connection_close_error close{};
  ngtcp2_conn_get_connection_close_error(conn_, &close);
  std::string reason(reinterpret_cast<const char*>(close.reason), close.reasonlen);
  if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return reason.empty()
               ? fmt::format("the peer closed the connection (code {})", close.error_code)
               : fmt::format("the peer closed the connection (code {}): {}", close.error_code, reason);
  }
  if ((close.error_code & ~0xffull) == 0x100) {
    return fmt::format("the peer refused the TLS handshake (alert {})", close.error_code & 0xff);
  }
  return reason.empty() ? fmt::format("the peer closed the connection (transport error {})",
                                      close.error_code)
                        : fmt::format("the peer closed the connection (transport error {}): {}",
                                      close.error_code, reason);
}

void QuicConnectionState::send_close(const ngtcp2_connection_close_error& close) {
  if (conn_ == nullptr || ngtcp2_conn_is_in_draining_period(conn_)) return;
  std::uint8_t* buffer = core_->packet_buffer();
  if (buffer == nullptr) {
    core_->send_batch();
    buffer = core_->packet_buffer();
    if (buffer == nullptr) return;
  }
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  ngtcp2_pkt_info info{};
  const auto written = ngtcp2_conn_write_connection_close(conn_, &path.path, &info, buffer,
                                                          kMaxPacket, &close, timestamp_now());
  if (written > 0) {
    core_->packet_written(remote_, static_cast<std::size_t>(written));
    core_->send_batch();
  }
}

void QuicConnectionState::set_failure(std::string why) {
  if (failure_) return;
  failure_ = std::move(why);
  if (!handshake_error_ && !established_) {
    handshake_error_ = QuicError::with_detail(QuicErrorKind::Handshake, *failure_);
  }
  for (auto& [id, stream] : streams_) {
    const IoError gone = not_connected(*failure_);
    if (!stream->send_error) stream->send_error = gone;
    if (!stream->recv_error) stream->recv_error = gone;
  }
  for (auto& stream : incoming_) {
    if (!stream->recv_error) stream->recv_error = not_connected(*failure_);
  }
  timer_.cancel();
  notify();
  if (!removed_) {
    removed_ = true;
    auto keep = shared_from_this();
    core_->remove(*this);
  }
}

void QuicConnectionState::fail(std::string why) { set_failure(std::move(why)); }

void QuicConnectionState::close_local(std::uint64_t code, std::string_view reason, bool application) {
  if (failure_ || conn_ == nullptr) return;
  ngtcp2_connection_close_error close{};
  if (application && completed_) {
    ngtcp2_connection_close_error_set_application_error(
        &close, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error(
        &close, application ? NGTCP2_APPLICATION_ERROR : code,
        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  }
  send_close(close);
  set_failure("the connection was closed locally");
}

void QuicConnectionState::handshake_completed() {
  completed_ = true;
  if (!server_ && !quic_tls_alpn_matches(session_)) {
    handshake_error_ = QuicError::with_detail(
        QuicErrorKind::Handshake, "the peer did not agree on the application protocol");
    return;
  }
  auto key = quic_verify_peer_identity(session_, check_, tls_role());
  if (!key) {
    handshake_error_ = key.error();
    return;
  }
  proven_key_ = *key;
  if (!server_ && zero_rtt_) {
    const bool accepted = quic_tls_early_data_accepted(session_);
    early_outcome_ = accepted ? EarlyDataOutcome::Accepted : EarlyDataOutcome::Rejected;
    if (!accepted && !ngtcp2_conn_get_early_data_rejected(conn_)) {
      ngtcp2_conn_early_data_rejected(conn_);
    }
  }
  if (server_) {
    established_ = true;
    if (!queued_for_accept_) {
      queued_for_accept_ = true;
      core_->queue_accept(shared_from_this());
    }
  } else {
    store_ticket_if_proven();
  }
  notify();
}

void QuicConnectionState::handshake_confirmed() {
  if (!server_ && proven_key_ && !handshake_error_) established_ = true;
  notify();
}

void QuicConnectionState::refuse_early_streams() {
  // The library drops the early streams silently; their handles must fail instead,
  // and nothing they sent may count as delivered.
  early_outcome_ = EarlyDataOutcome::Rejected;
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& stream = *it->second;
    if (stream.early) {
      const IoError refused =
          IoError::with_text(IoErrorKind::ConnectionReset, "the peer refused the 0-RTT data");
      if (!stream.send_error) stream.send_error = refused;
      if (!stream.recv_error) stream.recv_error = refused;
      stream.acked_end = 0;
      stream.closed = true;
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  sendable_.clear();
  notify();
}

void QuicConnectionState::tls_ticket(std::vector<std::uint8_t> session_data) {
  if (!client_config_ || client_config_->resumption == QuicResumption::Disabled) return;
  pending_tickets_.push_back(std::move(session_data));
  if (proven_key_) store_ticket_if_proven();
}

void QuicConnectionState::store_ticket_if_proven() {
  if (!proven_key_ || handshake_error_ || !client_config_ || !client_config_->sessions) return;
  if (pending_tickets_.empty()) return;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  std::vector<std::uint8_t> params(256);
  if (remote != nullptr) {
    const auto length = ngtcp2_encode_transport_params(
        params.data(), params.size(), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, remote);
    params.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  } else {
    params.clear();
  }
  for (auto& data : pending_tickets_) {
    client_config_->sessions->store(QuicTicket{std::move(data), params, *proven_key_});
  }
  pending_tickets_.clear();
}

void QuicConnectionState::write_out() {
  if (conn_ == nullptr || failure_) return;
  if (handshake_error_) {
    ngtcp2_connection_close_error close{};
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, 42, nullptr, 0);
    send_close(close);
    set_failure(handshake_error_->display());
    return;
  }
  // Streams held back by flow control get another try: credit may have come in.
  for (auto& [id, stream] : streams_) {
    if (stream->send_blocked) stream->send_blocked = false;
    if (stream->has_unsent() &&
        std::find(sendable_.begin(), sendable_.end(), id) == sendable_.end()) {
      sendable_.push_back(id);
    }
  }
  const ngtcp2_tstamp now = timestamp_now();
  std::deque<std::int64_t> blocked_this_pass;
  for (;;) {
    if (core_->send_blocked()) break;
    std::uint8_t* buffer = core_->packet_buffer();
    if (buffer == nullptr) {
      core_->send_batch();
      if (core_->send_blocked()) break;
      buffer = core_->packet_buffer();
      if (buffer == nullptr) break;
    }
    std::shared_ptr<QuicStreamState> stream;
    while (!sendable_.empty()) {
      auto found = streams_.find(sendable_.front());
      if (found != streams_.end() && found->second->has_unsent() && !found->second->send_blocked) {
        stream = found->second;
        break;
      }
      sendable_.pop_front();
    }
    std::array<ngtcp2_vec, 16> vectors{};
    std::size_t vector_count = 0;
    // MORE lets stream data of several streams share a packet; without stream data it
    // would leave the packet open until the next write, which may be a timer away.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t stream_id = -1;
    if (stream) {
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      stream_id = stream->id;
      std::uint64_t cursor = stream->sent_end;
      // Chunks before the cursor were sent and wait for their acknowledgement; with
      // many small writes outstanding, finding the first unsent one must not walk them.
      auto first = std::partition_point(
          stream->chunks.begin(), stream->chunks.end(),
          [cursor](const auto& chunk) { return chunk.offset + chunk.bytes.size() <= cursor; });
      for (auto it = first; it != stream->chunks.end(); ++it) {
        const auto& chunk = *it;
        if (vector_count == vectors.size()) break;
        const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
        const std::size_t skip = static_cast<std::size_t>(cursor - chunk.offset);
        vectors[vector_count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.bytes.data()) + skip,
                                             chunk.bytes.size() - skip};
        cursor = chunk_end;
      }
      if (stream->finish_requested && cursor == stream->queued_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize accepted = -1;
    const auto written = ngtcp2_conn_writev_stream(conn_, &path.path, &info, buffer,
                                                   std::min(kMaxPacket, max_payload()), &accepted,
                                                   flags, stream_id, vectors.data(), vector_count, now);
    if (stream && accepted >= 0) {
      stream->sent_end += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent_end == stream->queued_end) {
        stream->fin_sent = true;
      }
    }
    if (written < 0) {
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
          written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (stream && written != NGTCP2_ERR_STREAM_DATA_BLOCKED && !stream->send_closed &&
            !stream->send_error) {
          // The library shut the sending side because the peer asked it to stop; this
          // library version does not tell the peer's code.
          stream->send_error =
              IoError::with_text(IoErrorKind::ConnectionReset, "the peer stopped the stream");
          // The queued chunks stay: frames already sent still point into them, and the
          // library may read them again (a lost packet) until it closes the stream.
        }
        if (stream) {
          stream->send_blocked = true;
          sendable_.pop_front();
          blocked_this_pass.push_back(stream->id);
        }
        continue;
      }
      handle_library_error(static_cast<int>(written));
      return;
    }
    if (written == 0) break;
    core_->packet_written(remote_, static_cast<std::size_t>(written));
    if (stream && !stream->has_unsent()) {
      // Round-robin: the next packet serves the next stream.
      if (!sendable_.empty() && sendable_.front() == stream->id) sendable_.pop_front();
    } else if (stream && sendable_.size() > 1) {
      sendable_.push_back(sendable_.front());
      sendable_.pop_front();
    }
  }
  // No pacing before the handshake completes: with the initial RTT guess the pacer
  // would space the handshake flights tens of milliseconds apart.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  notify();
  arm_timer();
}

void QuicConnectionState::arm_timer() {
  if (conn_ == nullptr || failure_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Moving a pending wait cancels and restarts it, and the expiry moves with nearly
  // every packet. A later expiry leaves the wait as it is: it ends early, finds nothing
  // due and arms again. Only an earlier one moves it.
  if (timer_running_ && armed_expiry_ != 0 && expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(expiry == UINT64_MAX ? asio::steady_timer::time_point::max() : time_of(expiry));
  if (!timer_running_) {
    timer_running_ = true;
    asio::co_spawn(executor(), timer_loop(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> QuicConnectionState::timer_loop(std::shared_ptr<QuicConnectionState> /*keep_alive*/) {
  while (!failure_) {
    boost::system::error_code error;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (failure_) break;
    if (error) continue;  // re-armed
    armed_expiry_ = 0;   // the wait is over: the next arm must set the timer again
    on_timer();
  }
  timer_running_ = false;
}

void QuicConnectionState::on_timer() {
  if (conn_ == nullptr || failure_) return;
  const ngtcp2_tstamp now = timestamp_now();
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry > now) {
    arm_timer();
    return;
  }
  const int result = ngtcp2_conn_handle_expiry(conn_, now);
  if (result == NGTCP2_ERR_IDLE_CLOSE) {
    set_failure("the connection timed out");
    return;
  }
  if (result == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    set_failure("the handshake timed out");
    return;
  }
  if (result != 0) {
    handle_library_error(result);
    return;
  }
  write_out();
  core_->send_batch();
}

tl::expected<std::shared_ptr<QuicStreamState>, std::optional<QuicError>>
QuicConnectionState::try_open_stream() {
  if (failure_) {
    return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Stream, *failure_));
  }
  if (!zero_rtt_ && !established_) {
    return tl::make_unexpected(std::nullopt);
  }
  std::int64_t id = -1;
  const int result = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (result == NGTCP2_ERR_STREAM_ID_BLOCKED) return tl::make_unexpected(std::nullopt);
  if (result != 0) {
    return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Stream, ngtcp2_strerror(result)));
  }
  auto stream = std::make_shared<QuicStreamState>();
  stream->id = id;
  stream->early = !established_ && !completed_;
  streams_[id] = stream;
  return stream;
}

std::optional<std::shared_ptr<QuicStreamState>> QuicConnectionState::take_incoming() {
  if (incoming_.empty()) return std::nullopt;
  auto stream = std::move(incoming_.front());
  incoming_.pop_front();
  return stream;
}

void QuicConnectionState::stream_wrote(QuicStreamState& stream) {
  if (std::find(sendable_.begin(), sendable_.end(), stream.id) == sendable_.end()) {
    sendable_.push_back(stream.id);
  }
  core_->schedule_write(*this);
}

void QuicConnectionState::stream_consumed(QuicStreamState& stream, std::size_t count) {
  if (conn_ == nullptr || failure_ || count == 0) return;
  if (!stream.closed) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, count);
  ngtcp2_conn_extend_max_offset(conn_, count);
  core_->schedule_write(*this);
}

void QuicConnectionState::stream_reset(QuicStreamState& stream, std::uint64_t code) {
  if (stream.send_closed) return;
  stream.send_closed = true;
  if (conn_ != nullptr && !failure_ && !stream.closed) {
    ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    core_->schedule_write(*this);
  }
  notify();
}

void QuicConnectionState::stream_stop(QuicStreamState& stream, std::uint64_t code) {
  if (stream.recv_stopped) return;
  stream.recv_stopped = true;
  const std::size_t buffered = stream.buffered();
  stream.received.clear();
  stream.received_front = 0;
  if (conn_ != nullptr && !failure_ && !stream.closed) {
    if (!stream.fin_received) ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
    if (buffered > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, buffered);
      ngtcp2_conn_extend_max_offset(conn_, buffered);
    }
    core_->schedule_write(*this);
  }
}

// ---- endpoint core -----------------------------------------------------------------

void QuicEndpointCore::handle_datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
  if (closed_ || bytes.empty()) return;
  ngtcp2_version_cid version_cid{};
  const int decoded = ngtcp2_pkt_decode_version_cid(&version_cid, bytes.data(), bytes.size(), kCidLength);
  if (decoded != 0) return;  // not QUIC v1 or garbage: dropped
  ngtcp2_path_storage path;
  fill_path(path, local_, from);
  auto found = demux_.find(cid_view(version_cid.dcid, version_cid.dcidlen));
  if (found != demux_.end()) {
    auto connection = found->second;
    connection->read_datagram(path.path, bytes);
    return;
  }
  if (!server_) return;
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, bytes.data(), bytes.size()) != 0) return;
  auto connection = std::make_shared<QuicConnectionState>(*this, true, from, values_);
  auto started = connection->start_server(path.path, header, *server_);
  if (!started) {
    log::emit(log::Level::Debug, kQuicLogTarget,
              "an inbound QUIC connection could not be taken; still accepting on this endpoint",
              {{"error", started.error()}});
    remove(*connection);
    return;
  }
  add_live(connection);
  connection->read_datagram(path.path, bytes);
}

void QuicEndpointCore::flush() {
  flush_posted_ = false;
  std::swap(dirty_, flushing_);
  dirty_.clear();
  for (auto& weak : flushing_) {
    auto connection = weak.lock();
    if (!connection) continue;
    connection->write_scheduled = false;
    connection->write_out();
    if (send_blocked_ && !connection->write_scheduled) {
      // What was not written waits for the socket; retry the rest after.
      connection->write_scheduled = true;
      dirty_.push_back(connection);
    }
  }
  flushing_.clear();
  send_batch();
}

// ---- handles -----------------------------------------------------------------------

QuicConnection::QuicConnection(std::shared_ptr<QuicConnectionState> state) : state_(std::move(state)) {}

QuicConnection::~QuicConnection() {
  if (state_) state_->close_local(0, "", true);
}

asio::awaitable<tl::expected<QuicKey, QuicError>> QuicConnection::handshake() {
  for (;;) {
    if (auto error = state_->handshake_error()) co_return tl::make_unexpected(*error);
    if (state_->established() && state_->proven_key()) co_return *state_->proven_key();
    if (state_->failed()) {
      co_return tl::make_unexpected(
          QuicError::with_detail(QuicErrorKind::Handshake, state_->failure_text()));
    }
    co_await state_->changed().wait();
  }
}

std::optional<QuicKey> QuicConnection::peer_key() const { return state_->proven_key(); }
udp::endpoint QuicConnection::remote_address() const { return state_->remote(); }
bool QuicConnection::zero_rtt() const { return state_->zero_rtt(); }
std::size_t QuicConnection::max_datagram_payload() const { return state_->max_payload(); }
std::size_t QuicConnection::largest_received_datagram() const { return state_->largest_received(); }

asio::awaitable<tl::expected<EarlyDataOutcome, QuicError>> QuicConnection::early_data_outcome() {
  for (;;) {
    if (auto error = state_->handshake_error()) co_return tl::make_unexpected(*error);
    if (state_->established()) {
      co_return state_->early_outcome().value_or(EarlyDataOutcome::Rejected);
    }
    if (state_->failed()) {
      co_return tl::make_unexpected(
          QuicError::with_detail(QuicErrorKind::Handshake, state_->failure_text()));
    }
    co_await state_->changed().wait();
  }
}

asio::awaitable<tl::expected<QuicStreamPair, QuicError>> QuicConnection::open_bidi_stream() {
  for (;;) {
    auto opened = state_->try_open_stream();
    if (opened) {
      co_return QuicStreamPair{std::make_unique<QuicSendStream>(state_, *opened),
                               std::make_unique<QuicRecvStream>(state_, *opened)};
    }
    if (opened.error()) co_return tl::make_unexpected(*opened.error());
    co_await state_->changed().wait();
  }
}

asio::awaitable<tl::expected<QuicStreamPair, QuicError>> QuicConnection::accept_bidi_stream() {
  for (;;) {
    if (auto stream = state_->take_incoming()) {
      co_return QuicStreamPair{std::make_unique<QuicSendStream>(state_, *stream),
                               std::make_unique<QuicRecvStream>(state_, *stream)};
    }
    if (state_->failed()) {
      co_return tl::make_unexpected(
          QuicError::with_detail(QuicErrorKind::Stream, state_->failure_text()));
    }
    co_await state_->changed().wait();
  }
}

void QuicConnection::close(std::uint64_t error_code, std::string_view reason) {
  state_->close_local(error_code, reason, true);
}

std::string_view early_data_outcome_name(EarlyDataOutcome outcome) {
  return outcome == EarlyDataOutcome::Accepted ? "Accepted" : "Rejected";
}

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnectionState> connection,
                               std::shared_ptr<QuicStreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

QuicSendStream::~QuicSendStream() {
  if (!stream_->fin_sent && !stream_->finish_requested && !stream_->send_closed) {
    connection_->stream_reset(*stream_, 0);
  }
}

std::int64_t QuicSendStream::id() const { return stream_->id; }

bool QuicSendStream::early() const { return stream_->early; }

QuicSendProgress QuicSendStream::progress() const {
  return QuicSendProgress{stream_->queued_end, stream_->sent_end, stream_->acked_end};
}

asio::awaitable<QuicIoResult<std::size_t>> QuicSendStream::write(std::span<const std::uint8_t> source) {
  if (source.empty()) co_return std::size_t{0};
  auto written = co_await write_owned(std::vector<std::uint8_t>(source.begin(), source.end()));
  if (!written) co_return tl::make_unexpected(written.error());
  co_return source.size();
}

asio::awaitable<QuicIoResult<void>> QuicSendStream::write_owned(std::vector<std::uint8_t> buffer) {
  if (buffer.empty()) co_return co_await write_owned(nullptr, {});
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer));
  const std::span<const std::uint8_t> bytes(*owned);
  co_return co_await write_owned(std::move(owned), bytes);
}

asio::awaitable<QuicIoResult<void>> QuicSendStream::write_owned(std::shared_ptr<const void> owner,
                                                                std::span<const std::uint8_t> bytes) {
  for (;;) {
    if (stream_->send_error) co_return tl::make_unexpected(*stream_->send_error);
    if (stream_->send_closed || stream_->finish_requested) {
      co_return tl::make_unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
    }
    if (stream_->unacknowledged() < connection_->send_bound()) break;
    co_await connection_->changed().wait();
  }
  if (bytes.empty()) co_return QuicIoResult<void>{};
  const std::uint64_t offset = stream_->queued_end;
  stream_->queued_end += bytes.size();
  stream_->chunks.push_back(QuicStreamState::Chunk{offset, bytes, std::move(owner)});
  connection_->stream_wrote(*stream_);
  co_return QuicIoResult<void>{};
}

asio::awaitable<QuicIoResult<void>> QuicSendStream::finish() {
  if (stream_->send_error) co_return tl::make_unexpected(*stream_->send_error);
  if (stream_->send_closed) co_return tl::make_unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
  if (!stream_->finish_requested) {
    stream_->finish_requested = true;
    connection_->stream_wrote(*stream_);
  }
  co_return QuicIoResult<void>{};
}

void QuicSendStream::reset(std::uint64_t error_code) { connection_->stream_reset(*stream_, error_code); }

asio::awaitable<void> QuicSendStream::wait_acknowledged() {
  for (;;) {
    if (stream_->send_error || stream_->send_closed || stream_->closed || connection_->failed()) {
      co_return;
    }
    if (stream_->fin_sent && stream_->acked_end >= stream_->queued_end &&
        (stream_->closed || stream_->chunks.empty())) {
      co_return;
    }
    co_await connection_->changed().wait();
  }
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnectionState> connection,
                               std::shared_ptr<QuicStreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

QuicRecvStream::~QuicRecvStream() {
  if (!stream_->read_to_end) connection_->stream_stop(*stream_, 0);
}

std::int64_t QuicRecvStream::id() const { return stream_->id; }

QuicIoResult<std::optional<std::size_t>> QuicRecvStream::try_read(std::span<std::uint8_t> destination) {
  auto& stream = *stream_;
  if (destination.empty()) return std::optional<std::size_t>(0);
  const std::size_t placed = std::min(destination.size(), stream.buffered());
  if (placed > 0) {
    std::memcpy(destination.data(), stream.received.data() + stream.received_front, placed);
    stream.received_front += placed;
  }
  if (placed > 0) {
    connection_->stream_consumed(stream, placed);
    return std::optional<std::size_t>(placed);
  }
  if (stream.recv_error) return tl::make_unexpected(*stream.recv_error);
  if (stream.fin_received) {
    stream.read_to_end = true;
    return std::optional<std::size_t>(0);
  }
  if (stream.recv_stopped) return tl::make_unexpected(IoError::of_kind(IoErrorKind::BrokenPipe));
  if (connection_->failed()) return tl::make_unexpected(not_connected(connection_->failure_text()));
  return std::optional<std::size_t>();
}

asio::awaitable<QuicIoResult<std::size_t>> QuicRecvStream::read(std::span<std::uint8_t> destination) {
  for (;;) {
    auto attempt = try_read(destination);
    if (!attempt) co_return tl::make_unexpected(attempt.error());
    if (*attempt) co_return **attempt;
    co_await connection_->changed().wait();
  }
}

void QuicRecvStream::stop(std::uint64_t error_code) { connection_->stream_stop(*stream_, error_code); }

// ---- endpoint ----------------------------------------------------------------------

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

QuicEndpoint::~QuicEndpoint() { core_->close(0, ""); }

tl::expected<udp::endpoint, std::error_code> QuicEndpoint::local_address() const {
  return core_->socket().local_address();
}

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

void QuicEndpoint::receive_datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
  core_->handle_datagram(from, bytes);
  core_->flush();
}

DatagramStats QuicEndpoint::socket_stats() const { return core_->socket().stats(); }
std::size_t QuicEndpoint::connection_count() const { return core_->live_count(); }
std::uint64_t QuicEndpoint::stream_bytes_received() const { return core_->stream_bytes; }

asio::awaitable<void> quic_wait_stream_acknowledged(QuicSendStream& stream) {
  co_await stream.wait_acknowledged();
}

asio::awaitable<void> quic_wait_until_idle(QuicEndpoint& endpoint) {
  co_await endpoint.wait_until_idle();
}

}  // namespace orb::mesh
