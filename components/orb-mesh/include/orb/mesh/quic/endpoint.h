// A QUIC endpoint of this device: one datagram socket that dials and accepts, the
// connections on it found by connection id, their timers, and their streams.
//
// An endpoint and every handle it gives out are used from the endpoint's executor (one
// strand); the socket's reads, the connections' timers and every callback of the QUIC
// and TLS libraries run there too.
//
// Connections reach the caller only with the peer's key proven: an accepted one once
// its handshake completed and the key passed the check again (a resumed session skips
// the check inside the handshake); a dial's handshake resolves when the server confirmed
// it (until then the server may still refuse this device's key). A 0-RTT dial is the
// exception by design: its streams carry the first flight before the key is proven,
// and the caller confirms it afterwards. When the server refuses that early data,
// every stream opened in it fails, with its pending writes and waits.
//
// A connection closes when its last handle drops. Failures read as I/O failures on
// the streams: a peer that reset or stopped a stream as a connection reset (the text
// carries the peer's code), a lost connection (closed, timed out, refused) as not
// connected. Dropping an unfinished send half resets it; dropping a receive half
// before its end stops it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/quic/datagram_socket.h"
#include "orb/mesh/quic/error.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/mesh/quic/transport_values.h"
#include "orb/proto/io_error.h"

namespace orb::mesh {

template <class T>
using QuicIoResult = tl::expected<T, proto::IoError>;

class QuicEndpointCore;
class QuicConnectionState;
struct QuicStreamState;

// Where a send half stands, in stream offsets: bytes taken by write, handed to the
// connection (the peer's flow-control credit caps these), acknowledged by the peer.
struct QuicSendProgress {
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  std::uint64_t acknowledged = 0;
};

// The sending half of a bidirectional stream.
class QuicSendStream {
 public:
  QuicSendStream(std::shared_ptr<QuicConnectionState> connection,
                 std::shared_ptr<QuicStreamState> stream);
  QuicSendStream(const QuicSendStream&) = delete;
  QuicSendStream& operator=(const QuicSendStream&) = delete;
  // Resets the stream with code 0 unless it was finished or reset.
  ~QuicSendStream();

  // Takes all of `source` (copied once into a buffer freed when the peer acknowledges
  // it); suspends first while more than the send bound is unacknowledged.
  boost::asio::awaitable<QuicIoResult<std::size_t>> write(std::span<const std::uint8_t> source);
  // The same for a buffer the stream takes over without copying.
  boost::asio::awaitable<QuicIoResult<void>> write_owned(std::vector<std::uint8_t> buffer);
  // The same for bytes that `owner` keeps valid; the stream holds `owner` until the peer
  // acknowledged them (or the stream ends), so a pooled buffer goes back to its pool
  // only then.
  boost::asio::awaitable<QuicIoResult<void>> write_owned(std::shared_ptr<const void> owner,
                                                         std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<QuicIoResult<void>> finish();
  void reset(std::uint64_t error_code);
  // Until the peer acknowledged everything finished, stopped the stream, or the
  // connection is gone; which one is not told.
  boost::asio::awaitable<void> wait_acknowledged();
  QuicSendProgress progress() const;
  std::int64_t id() const;
  // Opened in a 0-RTT dial's first flight, before the handshake completed: the only
  // streams a peer's refusal of the early data takes away. One opened later travels at
  // 1-RTT whatever the peer made of the early data.
  bool early() const;

 private:
  std::shared_ptr<QuicConnectionState> connection_;
  std::shared_ptr<QuicStreamState> stream_;
};

// The receiving half. Flow-control credit goes back to the peer only as bytes are read.
class QuicRecvStream {
 public:
  QuicRecvStream(std::shared_ptr<QuicConnectionState> connection,
                 std::shared_ptr<QuicStreamState> stream);
  QuicRecvStream(const QuicRecvStream&) = delete;
  QuicRecvStream& operator=(const QuicRecvStream&) = delete;
  // Stops the stream with code 0 unless everything up to its end was read.
  ~QuicRecvStream();

  // The bytes placed; 0 once the peer finished and everything was read.
  boost::asio::awaitable<QuicIoResult<std::size_t>> read(std::span<std::uint8_t> destination);
  // One attempt: nullopt when nothing is there right now.
  QuicIoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination);
  void stop(std::uint64_t error_code);
  std::int64_t id() const;

 private:
  std::shared_ptr<QuicConnectionState> connection_;
  std::shared_ptr<QuicStreamState> stream_;
};

struct QuicStreamPair {
  std::unique_ptr<QuicSendStream> send;
  std::unique_ptr<QuicRecvStream> recv;
};

enum class EarlyDataOutcome : std::uint8_t { Accepted, Rejected };
std::string_view early_data_outcome_name(EarlyDataOutcome outcome);

// A handle on one connection; the connection closes when the last handle drops.
class QuicConnection {
 public:
  explicit QuicConnection(std::shared_ptr<QuicConnectionState> state);
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection();

  // Until the handshake is confirmed and the peer's key proven, or why it failed.
  boost::asio::awaitable<tl::expected<QuicKey, QuicError>> handshake();
  // The proven key; none before the handshake completed or when it failed.
  std::optional<QuicKey> peer_key() const;
  boost::asio::ip::udp::endpoint remote_address() const;
  // Whether this dial sends early data (a resumed session with 0-RTT keys).
  bool zero_rtt() const;
  // For a 0-RTT dial: once the handshake completed, whether the peer took the early
  // data; a connection that ends first fails.
  boost::asio::awaitable<tl::expected<EarlyDataOutcome, QuicError>> early_data_outcome();

  boost::asio::awaitable<tl::expected<QuicStreamPair, QuicError>> open_bidi_stream();
  boost::asio::awaitable<tl::expected<QuicStreamPair, QuicError>> accept_bidi_stream();

  void close(std::uint64_t error_code, std::string_view reason);
  // The largest datagram payload this connection sends now.
  std::size_t max_datagram_payload() const;
  // The largest datagram the peer sent so far (path growth check).
  std::size_t largest_received_datagram() const;

 private:
  std::shared_ptr<QuicConnectionState> state_;
};

// A connection whose peer's key is proven: what a dial and an accept hand on.
struct AuthenticatedQuic {
  std::shared_ptr<QuicConnection> connection;
  QuicKey peer_key{};
};

struct QuicDialOptions {
  // Resume a stored session with 0-RTT when the configuration has one.
  bool resume = false;
  std::optional<QuicTransportValues> transport;  // the endpoint's values otherwise
};

class QuicEndpoint {
 public:
  // An endpoint on `socket`; without a server configuration it only dials.
  static tl::expected<std::shared_ptr<QuicEndpoint>, QuicError> create(
      const boost::asio::any_io_executor& executor, std::unique_ptr<DatagramSocket> socket,
      std::shared_ptr<QuicServerConfig> server, QuicTransportValues values = {});
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;
  // Closes the endpoint (code 0) when it was not closed yet.
  ~QuicEndpoint();

  tl::expected<boost::asio::ip::udp::endpoint, std::error_code> local_address() const;

  // Starts a dial; the handshake runs on the endpoint and is awaited on the handle.
  tl::expected<std::shared_ptr<QuicConnection>, QuicError> connect(
      const boost::asio::ip::udp::endpoint& peer, std::shared_ptr<QuicClientConfig> config,
      QuicDialOptions options = {});

  // The next inbound connection whose handshake completed with a proven key; fails
  // with EndpointClosed once the endpoint closed.
  boost::asio::awaitable<tl::expected<std::shared_ptr<QuicConnection>, QuicError>> accept();

  // Closes every connection with the code and reason, stops accepting, closes the socket.
  void close(std::uint64_t error_code, std::string_view reason);
  // Until no connection is left on the endpoint.
  boost::asio::awaitable<void> wait_until_idle();

  // Feeds one datagram as if the socket had received it (fuzzing).
  void receive_datagram(const boost::asio::ip::udp::endpoint& from,
                        std::span<const std::uint8_t> bytes);
  DatagramStats socket_stats() const;
  std::size_t connection_count() const;
  // Stream bytes the peers' streams delivered to this endpoint so far.
  std::uint64_t stream_bytes_received() const;

  explicit QuicEndpoint(std::shared_ptr<QuicEndpointCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<QuicEndpointCore> core_;
};

// "198.18.0.12:40000", "[fd00::12]:40000".
std::string quic_address_text(const boost::asio::ip::udp::endpoint& address);

// Until the peer acknowledged a finished send half, stopped it, or the connection went.
boost::asio::awaitable<void> quic_wait_stream_acknowledged(QuicSendStream& stream);

// quic_wait_until_idle: until no connection is left on the endpoint.
boost::asio::awaitable<void> quic_wait_until_idle(QuicEndpoint& endpoint);

}  // namespace orb::mesh
