// What a signaling connect shares with the code that opens one address: the URL's
// parts, the state its time limit closes, and the opening of a WebSocket over plain
// TCP (signaling/websocket_plain.cc) or over TLS (signaling/websocket_tls.cc). Each kind
// of stream is compiled apart; the connect itself only sees these calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "orb/mesh/signaling/config.h"
#include "orb/mesh/signaling/websocket.h"
#include "orb/proto/origin.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace orb::mesh {

// What a connect needs of the URL.
struct SignalingUrl {
  proto::Origin origin;
  std::string target;
};

// The state a connect shares with its time limit: the limit closes whatever the
// connect is waiting on, and the connect then reports Timeout.
struct SignalingConnectAttempt {
  explicit SignalingConnectAttempt(boost::asio::any_io_executor strand) : resolver(strand) {}
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::ip::tcp::socket* current = nullptr;
  bool timed_out = false;
};

// How one resolved address went: not reached (its TCP connect failed, `opened` holds
// the error, and the next address is tried), or reached, and then `opened` is the
// outcome of the handshakes, which ends the connect.
struct SignalingDialOutcome {
  bool reached = false;
  tl::expected<std::shared_ptr<SignalingSocket>, std::string> opened;
};

// The client side of TLS: the system's roots plus the trust's extra ones, peers verified.
tl::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> signaling_client_tls_context(
    const SignalingTrust& trust);

// A TCP connection to `endpoint` on `strand`, then the WebSocket handshake for `url`;
// `attempt.current` is the TCP socket meanwhile.
boost::asio::awaitable<SignalingDialOutcome> signaling_dial_plain(
    boost::asio::any_io_executor strand, const boost::asio::ip::tcp::endpoint& endpoint,
    const SignalingUrl& url, SignalingConnectAttempt& attempt);

// The same with TLS between them, on `tls`: the URL's host as server name and as the
// name or address the certificate must carry.
boost::asio::awaitable<SignalingDialOutcome> signaling_dial_tls(
    boost::asio::any_io_executor strand, std::shared_ptr<boost::asio::ssl::context> tls,
    const boost::asio::ip::tcp::endpoint& endpoint, const SignalingUrl& url,
    SignalingConnectAttempt& attempt);

}  // namespace orb::mesh
