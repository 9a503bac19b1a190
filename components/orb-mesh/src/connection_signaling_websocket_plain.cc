// The signaling WebSocket over a plain TCP stream (ws:// and http://, loopback only).
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include "connection_signaling_websocket_dial.h"
#include "connection_signaling_websocket_socket.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::redirect_error;
using asio::use_awaitable;

using PlainSocket = SignalingStreamSocket<beast::tcp_stream>;

}  // namespace

// Connects one endpoint and then runs the WebSocket handshake on it. The outcome's first field is
// false when the TCP connect failed and true once it succeeded, even if the handshake then failed,
// so the two failures can be told apart. The endpoint, url and attempt are references and must
// outlive the awaitable.
asio::awaitable<SignalingDialOutcome> signaling_dial_plain(asio::any_io_executor strand,
                                                           const asio::ip::tcp::endpoint& endpoint,
                                                           const SignalingUrl& url,
                                                           SignalingConnectAttempt& attempt) {
  auto socket = std::make_shared<PlainSocket>(strand, nullptr, beast::tcp_stream(strand));
  // Published before the first wait and cleared on both ways out, while the local socket still
  // exists.
  attempt.current = &socket->tcp_socket();
  boost::system::error_code ec;
  co_await beast::get_lowest_layer(socket->ws())
      .async_connect(endpoint, redirect_error(use_awaitable, ec));
  if (ec) {
    attempt.current = nullptr;
    co_return SignalingDialOutcome{false, tl::unexpected(ec.message())};
  }
  auto opened = co_await signaling_websocket_handshake(socket, url);
  attempt.current = nullptr;
  co_return SignalingDialOutcome{true, std::move(opened)};
}

}  // namespace orb::mesh
