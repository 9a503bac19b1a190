// Accepting on the transfer listener: the listener itself, the next inbound connection
// once its peer's key is proven, and the peer's next stream on it. Accepting never
// retries and never logs a failure (the callers do).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/endpoint.h"

namespace orb::mesh {

// The transfer listener: a UDP endpoint on `address` serving this device's key.
tl::expected<std::shared_ptr<QuicEndpoint>, QuicError> quic_transfer_listener_start(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& address,
    const identity::DeviceSigningKey& key, QuicTransportValues values = {});

// An accepted connection once its handshake proved the peer's key; logs "QUIC peer
// authenticated (accepted)".
boost::asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_authenticate_accepted(
    std::shared_ptr<QuicConnection> connection);

// The next inbound connection with its proven key (accept, then
// quic_authenticate_accepted): a handshake that is slow to finish holds up the next
// accept, so a listener serving many peers authenticates each in a task of its own.
boost::asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_accept_authenticated(
    QuicEndpoint& endpoint);

// The peer's next bidirectional stream; "QUIC stream failed: {}" when the connection fails.
boost::asio::awaitable<tl::expected<QuicStreamPair, QuicError>> quic_accept_bidi_stream(
    QuicConnection& connection);

}  // namespace orb::mesh
