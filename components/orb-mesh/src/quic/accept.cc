/*
 * Sets up the listening side of QUIC transfers and turns incoming connections into authenticated
 * ones. Starting a listener builds the TLS configuration from the device key, binds the UDP socket
 * and hands both to a new endpoint, stopping at the first step that fails. A connection taken from
 * that endpoint must finish its handshake before it is returned together with the peer's proven
 * key. Streams are then accepted on that connection.
 */
#include "orb/mesh/quic/accept.h"

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;


}  // namespace

tl::expected<std::shared_ptr<QuicEndpoint>, QuicError> quic_transfer_listener_start(
    const asio::any_io_executor& executor, const udp::endpoint& address,
    const identity::DeviceSigningKey& key, QuicTransportValues values) {
  auto config = quic_server_config_build(key);
  if (!config) return tl::make_unexpected(QuicError::with_config(config.error()));
  auto socket = udp_datagram_socket_bind(executor, address, values.batch_datagrams);
  if (!socket) {
    QuicError error = QuicError::with_detail(QuicErrorKind::Bind, socket.error().message());
    error.address = quic_address_text(address);
    return tl::make_unexpected(std::move(error));
  }
  auto endpoint = QuicEndpoint::create(executor, std::move(*socket), std::move(*config), values);
  if (!endpoint) return endpoint;
  // The address is read back from the endpoint because a request for port 0 gets its real port
  // from the system.
  const auto bound = (*endpoint)->local_address();
  const std::string bound_text = bound ? quic_address_text(*bound) : std::string();
  log::emit(log::Level::Debug, kQuicLogTarget, "QUIC endpoint listening", {{"bound", bound_text}});
  return endpoint;
}

asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_authenticate_accepted(
    std::shared_ptr<QuicConnection> connection) {
  auto proven = co_await connection->handshake();
  if (!proven) co_return tl::make_unexpected(proven.error());
  log::emit(log::Level::Debug, kQuicLogTarget, "QUIC peer authenticated (accepted)",
            {{"peer", key_short_hex(*proven)},
             {"addr", quic_address_text(connection->remote_address())}});
  co_return AuthenticatedQuic{std::move(connection), *proven};
}

asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_accept_authenticated(
    QuicEndpoint& endpoint) {
  auto accepted = co_await endpoint.accept();
  if (!accepted) co_return tl::make_unexpected(accepted.error());
  // The handshake is awaited here too, so this call returns after the peer has proven its key or
  // failed to.
  co_return co_await quic_authenticate_accepted(std::move(*accepted));
}

asio::awaitable<tl::expected<QuicStreamPair, QuicError>> quic_accept_bidi_stream(
    QuicConnection& connection) {
  co_return co_await connection.accept_bidi_stream();
}

}  // namespace orb::mesh
