// The WebSocket upgrade of a connection of the signaling test server over TLS, compiled
// apart from the connection (signaling_test_server_tls.cc) and its session
// (signaling_test_server_tls_session.cc).
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/signaling_test_server_session.h"

namespace orb::test {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template boost::asio::awaitable<bool> signaling_session_accept(
    SignalingServerSession<TlsStream>& session, const HttpRequest& request);

}  // namespace orb::test
