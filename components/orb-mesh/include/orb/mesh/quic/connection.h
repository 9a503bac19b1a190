// A handle on one QUIC connection of an endpoint (quic/endpoint.h), used from the
// endpoint's executor only: its handshake and the peer's proven key, its 0-RTT early
// data, and its streams (quic/stream.h). The connection closes when its last handle
// drops; once it is lost (closed, timed out, refused), its waits fail and its streams
// read as not connected.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/mesh/quic/error.h"
#include "orb/mesh/quic/stream.h"

namespace orb::mesh {

class QuicConnectionState;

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

}  // namespace orb::mesh
