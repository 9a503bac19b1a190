// STUN and TURN request/response transactions on a plain UDP socket, before and beside
// any relay socket: one finished request out, the server's answer to exactly that
// request back. Three sends, each with its own 3 s wait on the injectable clock;
// datagrams from elsewhere or for other transactions are dropped without extending that
// wait. While a transaction waits it is the socket's only reader. Every failure is a
// MeshError: WebSocket with a fixed text, or Timeout once the third wait has passed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/quic/datagram_socket.h"
#include "orb/rt/clock.h"
#include "orb/stun/stun_message.h"

namespace orb::mesh {

inline constexpr int kTurnTransactionAttempts = 3;
inline constexpr std::chrono::seconds kTurnAttemptWait{3};
inline constexpr std::size_t kTurnReceiveBuffer = 2048;

// The TURN server and the unconnected UDP socket that talks to it; the caller binds,
// owns and keeps the socket open.
struct TurnUdpClient {
  boost::asio::ip::udp::endpoint server;
  std::shared_ptr<DatagramSocket> socket;
};
using TurnClient = TurnUdpClient;

using TurnAnswer = tl::expected<std::vector<std::uint8_t>, MeshError>;

boost::asio::awaitable<TurnAnswer> turn_udp_transaction(DatagramSocket& socket, rt::Clock& clock,
                                                        std::span<const std::uint8_t> request,
                                                        boost::asio::ip::udp::endpoint server);

boost::asio::awaitable<TurnAnswer> turn_client_request(const TurnUdpClient& client,
                                                       rt::Clock& clock,
                                                       std::vector<std::uint8_t> request);

// This socket's server-reflexive address as the STUN server sees it.
boost::asio::awaitable<tl::expected<boost::asio::ip::udp::endpoint, MeshError>> stun_binding_query(
    DatagramSocket& socket, rt::Clock& clock, boost::asio::ip::udp::endpoint server);

// An authenticated CreatePermission on an allocation taken over UDP; a stale nonce is
// not retried here.
boost::asio::awaitable<tl::expected<void, MeshError>> turn_client_create_permission(
    const stun::TurnAllocationAuth& auth, DatagramSocket& socket, rt::Clock& clock,
    boost::asio::ip::udp::endpoint peer);

}  // namespace orb::mesh
