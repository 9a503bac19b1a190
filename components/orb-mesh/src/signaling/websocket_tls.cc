// The signaling WebSocket over an OpenSSL stream on TCP (wss:// and https://): the
// client context, the server name and the name or address the certificate must carry.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "signaling/websocket_dial.h"
#include "signaling/websocket_socket.h"

namespace orb::mesh {

// Its reading, writing and closing are compiled in signaling/websocket_tls_socket.cc.
extern template class SignalingStreamSocket<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::redirect_error;
using asio::use_awaitable;

using TlsSocket = SignalingStreamSocket<ssl::stream<beast::tcp_stream>>;

// Opens signaling connections over TLS, checking the peer's certificate against the host of the
// URL. signaling_client_tls_context builds the context, and signaling_dial_tls uses it for one
// address, passing secure_and_handshake as the step after the TCP connect. That step sets the
// expected name on the session, runs the TLS handshake and only then the WebSocket handshake, so
// the upgrade request is not sent before the certificate has been verified.
bool is_address_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Sets the server name and the name or address the certificate must carry.
bool bind_server_name(SSL* session, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(session);
  // An address is matched against the certificate's IP entries and is not sent as server name,
  // since that TLS extension carries only DNS names.
  if (is_address_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(session, host.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, std::string>> secure_and_handshake(
    std::shared_ptr<TlsSocket> socket, const SignalingUrl& url) {
  boost::system::error_code ec;
  // Must precede the handshake: the server name goes out in its first message and the certificate
  // is checked during it.
  if (!bind_server_name(socket->ws().next_layer().native_handle(), url.origin.host)) {
    co_return tl::unexpected(std::string("the server name could not be set for TLS"));
  }
  co_await socket->ws().next_layer().async_handshake(ssl::stream_base::client,
                                                     redirect_error(use_awaitable, ec));
  if (ec) co_return tl::unexpected(ec.message());
  co_return co_await signaling_websocket_handshake(std::move(socket), url);
}

}  // namespace

tl::expected<std::shared_ptr<ssl::context>, std::string> signaling_client_tls_context(
    const SignalingTrust& trust) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return tl::unexpected("the system's trust anchors could not be loaded: " + ec.message());
  // The extra roots add to the system's. One that fails to load fails the whole context rather
  // than being skipped.
  for (const auto& pem : trust.extra_roots_pem) {
    context->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return tl::unexpected("an extra trust anchor could not be loaded: " + ec.message());
  }
  // Without this a client session would complete the handshake even with a certificate that fails
  // verification.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

asio::awaitable<SignalingDialOutcome> signaling_dial_tls(asio::any_io_executor strand,
                                                         std::shared_ptr<ssl::context> tls,
                                                         const asio::ip::tcp::endpoint& endpoint,
                                                         const SignalingUrl& url,
                                                         SignalingConnectAttempt& attempt) {
  // The context goes in twice: the shared pointer keeps it alive as long as the socket, and the
  // reference builds the SSL stream.
  auto socket = std::make_shared<TlsSocket>(strand, tls, beast::tcp_stream(strand), *tls);
  co_return co_await signaling_dial_socket(
      std::move(socket), endpoint, attempt, [&url](std::shared_ptr<TlsSocket> connected) {
        return secure_and_handshake(std::move(connected), url);
      });
}

}  // namespace orb::mesh
