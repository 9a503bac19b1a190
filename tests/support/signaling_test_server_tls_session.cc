// A WebSocket session of the signaling test server over TLS: reading its messages and
// writing its queue of frames, compiled apart from the connection that opens it
// (signaling_test_server_tls.cc).
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/signaling_test_server_session.h"

namespace orb::test {

template struct SignalingServerSession<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace orb::test
