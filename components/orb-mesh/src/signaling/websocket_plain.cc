// The signaling WebSocket over a plain TCP stream (ws:// and http://, loopback only).
#include <boost/beast/core.hpp>

#include "signaling/websocket_dial.h"
#include "signaling/websocket_socket.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

using PlainSocket = SignalingStreamSocket<beast::tcp_stream>;

}  // namespace

// Dials one address without TLS, on a Beast TCP stream bound to the strand. The socket gets a null
// TLS context, and signaling_dial_socket runs the TCP connect followed by the WebSocket handshake
// given as the lambda. The lambda holds url by reference, so the caller must keep it alive until
// the dial completes.
asio::awaitable<SignalingDialOutcome> signaling_dial_plain(asio::any_io_executor strand,
                                                           const asio::ip::tcp::endpoint& endpoint,
                                                           const SignalingUrl& url,
                                                           SignalingConnectAttempt& attempt) {
  auto socket = std::make_shared<PlainSocket>(strand, nullptr, beast::tcp_stream(strand));
  co_return co_await signaling_dial_socket(
      std::move(socket), endpoint, attempt,
      [&url](std::shared_ptr<PlainSocket> connected) {
        return signaling_websocket_handshake(std::move(connected), url);
      });
}

}  // namespace orb::mesh
