// A connection of the signaling test server over TLS: the server's handshake on the
// TCP stream, then its HTTP request read and answered or upgraded, as over plain TCP.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/signaling_test_server_impl.h"
#include "support/signaling_test_server_session.h"

namespace orb::test {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Compiled in signaling_test_server_tls_session.cc and signaling_test_server_tls_upgrade.cc.
extern template struct SignalingServerSession<TlsStream>;
extern template boost::asio::awaitable<bool> signaling_session_accept(
    SignalingServerSession<TlsStream>& session, const HttpRequest& request);

boost::asio::awaitable<void> SignalingTestServer::Impl::serve_tls(tcp::socket socket) {
  namespace beast = boost::beast;
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  TlsStream secured(beast::tcp_stream(std::move(socket)), *tls_context);
  boost::system::error_code ec;
  co_await secured.async_handshake(boost::asio::ssl::stream_base::server,
                                   redirect_error(use_awaitable, ec));
  if (!ec) co_await serve_http(std::move(secured));
}

}  // namespace orb::test
