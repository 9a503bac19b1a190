// A server given as "host:port" text (STUN or TURN, as signaling names it) turned into
// socket addresses: a literal address is used as it is, a name goes to the resolver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/stun/stun_message.h"

namespace orb::mesh {

using TurnResolver = std::function<boost::asio::awaitable<
    tl::expected<std::vector<stun::SocketAddress>, std::string>>(std::string host, std::string port)>;

// The system resolver (its lookup runs off the caller's executor).
boost::asio::awaitable<tl::expected<std::vector<stun::SocketAddress>, std::string>> server_text_system_resolve(
    std::string host, std::string port);

// The addresses of `server` ("host:port", "[v6]:port"); `resolve` none: the system
// resolver. The failure is the resolver's text, "not a host and a port" or "not a port
// number".
boost::asio::awaitable<tl::expected<std::vector<stun::SocketAddress>, std::string>> server_text_resolve(
    const std::string& server, const TurnResolver& resolve = {});

// The address of `server` that a socket bound at `local` can talk to: the first one the
// resolver gives of the socket's family. Failures are WebSocket errors: "TURN DNS lookup
// failed: {resolver's text}", or "the server '{server}' has no {IPv4|IPv6} address, and
// this socket is bound at {local}". The STUN and TURN servers of every gathering (QUIC
// and WebRTC) are found through it.
boost::asio::awaitable<tl::expected<stun::SocketAddress, MeshError>> resolve_server_for_socket(
    const std::string& server, const SocketAddress& local, const TurnResolver& resolve = {});

}  // namespace orb::mesh
