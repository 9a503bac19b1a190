// A QUIC endpoint of this device: one datagram socket that dials and accepts, the
// connections on it found by connection id, their timers, and their streams (the
// handles of connections and streams have headers of their own: quic/connection.h and
// quic/stream.h, both included here).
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

#include "orb/mesh/quic/connection.h"
#include "orb/mesh/quic/datagram_socket.h"
#include "orb/mesh/quic/error.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/mesh/quic/transport_values.h"

namespace orb::mesh {

class QuicEndpointCore;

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

// quic_wait_until_idle: until no connection is left on the endpoint.
boost::asio::awaitable<void> quic_wait_until_idle(QuicEndpoint& endpoint);

}  // namespace orb::mesh
