// One outgoing TCP connection for a transfer. The socket is made here, of the
// address's family, so that it is tuned before it connects: Nagle's algorithm off (the
// transfer protocol writes whole frames and waits on acknowledgements) and the
// requested buffer sizes. The connect is bounded by a time limit on the injectable
// clock.
//
// Only creating the socket, the connect itself and the time limit fail a dial, always
// as TcpFailed: "failed to create socket: {system text}", "timed out after {limit}ms",
// or the system's text for the connect error ("Connection refused"). An option the
// system refuses is logged and the dial goes on. The socket is closed on every failure
// and when the dial is cancelled before it completes (the cancellation then ends the
// caller at this point, as any other).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

// The endpoint of a transfer address (an IPv6 one with its scope id).
boost::asio::ip::tcp::endpoint tcp_endpoint_of(const SocketAddress& address);

boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, MeshError>>
mesh_tcp_connect_configured(const SocketAddress& address, rt::Clock::duration time_limit,
                            std::optional<std::size_t> send_buffer_size,
                            std::optional<std::size_t> receive_buffer_size, rt::Clock& clock);

// One attempt of a concurrent dial: the connected socket, or none once the attempt has
// dealt with its failure (journalled it, logged it, or neither).
using TcpDialAttempt =
    std::function<boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>>(const SocketAddress&)>;

struct TcpDialWinner {
  boost::asio::ip::tcp::socket socket;
  SocketAddress address;
};

// The concurrent dial of the TCP stage, and of anything else that wants the first of
// several addresses to answer: `attempt` runs for each of the first kTcpDialCap
// addresses at once, and the first that gives a socket cancels the others. That socket
// and its address; none when every attempt gave none. When none connected and an
// attempt ended by an exception (a cancellation of the caller), that is rethrown.
boost::asio::awaitable<std::optional<TcpDialWinner>> tcp_dial_first(std::span<const SocketAddress> addresses,
                                                                   TcpDialAttempt attempt);

}  // namespace orb::mesh
