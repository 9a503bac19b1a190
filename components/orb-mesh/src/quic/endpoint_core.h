// The shared state behind a QuicEndpoint and its handles: the socket, the demux from
// connection id to connection, the live connections, the accept queue and the batch of
// datagrams on their way out. Connections reach it through their core pointer to
// register ids, ask for a write pass and hand their packets over; the endpoint's
// handle only forwards to it. Everything here runs on the endpoint's executor.
//
// A socket that fails a send drops the batch (loss recovery resends it); one that
// fails a receive is waited on again. Neither closes the endpoint: only close() does.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/quic/endpoint.h"
#include "quic/connection_state.h"
#include "quic/handshake_guard.h"
#include "quic/notifier.h"

namespace orb::mesh {

// The largest datagram the endpoint sends.
inline constexpr std::size_t kMaxPacket = 1500;

class QuicEndpointCore : public std::enable_shared_from_this<QuicEndpointCore> {
 public:
  QuicEndpointCore(boost::asio::any_io_executor executor, std::unique_ptr<DatagramSocket> socket,
                   std::shared_ptr<QuicServerConfig> server, QuicTransportValues values);

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const boost::asio::ip::udp::endpoint& local() const { return local_; }
  DatagramSocket& socket() { return *socket_; }
  const QuicTransportValues& values() const { return values_; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  bool closed() const { return closed_; }
  std::uint64_t stream_bytes = 0;

  void start();

  void register_cid(const std::shared_ptr<QuicConnectionState>& connection, std::string cid);
  void unregister_cid(const std::string& cid) { demux_.erase(cid); }

  // The connection leaves the demux; its handles see it as gone.
  void remove(QuicConnectionState& connection);

  void add_live(std::shared_ptr<QuicConnectionState> connection) {
    live_.push_back(std::move(connection));
  }
  std::size_t live_count() const { return live_.size(); }

  void queue_accept(std::shared_ptr<QuicConnectionState> connection);

  // Asks for a write pass over `connection` soon (once per turn of the executor).
  void schedule_write(QuicConnectionState& connection);

  // Appends one datagram to the outgoing batch; false when the batch is full.
  std::uint8_t* packet_buffer() {
    if (out_count_ == out_storage_.size()) return nullptr;
    return out_storage_[out_count_].data();
  }
  void packet_written(const boost::asio::ip::udp::endpoint& to, std::size_t length) {
    out_peers_[out_count_] = to;
    out_lengths_[out_count_] = length;
    ++out_count_;
  }
  bool batch_full() const { return out_count_ == out_storage_.size(); }
  bool send_blocked() const { return send_blocked_; }

  // Sends the batch; what the socket does not take now stays for the writability wait.
  // Once the endpoint is closed it waits for a backed-up socket here, for a bounded time.
  void send_batch();

  boost::asio::awaitable<tl::expected<std::shared_ptr<QuicConnection>, QuicError>> accept();
  boost::asio::awaitable<void> wait_until_idle();
  void close(std::uint64_t code, std::string_view reason);

  void handle_datagram(const boost::asio::ip::udp::endpoint& from,
                       std::span<const std::uint8_t> bytes);
  void flush();

  // Server handshakes in progress, in all and from `from`.
  HandshakeCounts handshake_counts(const boost::asio::ip::udp::endpoint& from) const;

 private:
  // An Initial that names no known connection: a new server connection, a Retry, a
  // refusal or nothing, as the guard decides.
  void handle_new_initial(const boost::asio::ip::udp::endpoint& from, const ngtcp2_path& path,
                          std::span<const std::uint8_t> bytes);
  // Queues one packet made outside any connection (a Retry, a refusal).
  template <class Write>
  void send_stateless(const boost::asio::ip::udp::endpoint& to, Write write);

  boost::asio::awaitable<void> receive_loop(std::shared_ptr<QuicEndpointCore> keep_alive);
  boost::asio::awaitable<void> wait_writable(std::shared_ptr<QuicEndpointCore> keep_alive);
  // Blocks until the socket may take more or `deadline` passes; false once it has passed,
  // and for a socket without a descriptor to wait on.
  bool wait_writable_before(std::chrono::steady_clock::time_point deadline);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<DatagramSocket> socket_;
  std::shared_ptr<QuicServerConfig> server_;
  QuicTransportValues values_;
  QuicHandshakeGuard guard_;
  boost::asio::ip::udp::endpoint local_;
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
  std::chrono::steady_clock::time_point close_deadline_{};

  std::array<std::array<std::uint8_t, kMaxPacket>, 64> out_storage_{};
  std::array<boost::asio::ip::udp::endpoint, 64> out_peers_{};
  std::array<std::size_t, 64> out_lengths_{};
  std::size_t out_count_ = 0;
  std::size_t out_sent_ = 0;
  bool send_blocked_ = false;
  std::vector<DatagramOut> outgoing_;
};

}  // namespace orb::mesh
