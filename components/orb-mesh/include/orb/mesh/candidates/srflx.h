// A host endpoint's server-reflexive address: one STUN Binding exchange from the very
// socket the endpoint will use, made before the endpoint takes the socket (an endpoint
// reading the socket would take the answer as a stray datagram). The mapping the server
// saw is the endpoint's own, so the address is dialable from outside. Then a second,
// send-only handle of the socket keeps that mapping open with Binding indications.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "orb/mesh/net/socket_address.h"
#include "orb/mesh/quic/datagram_socket.h"
#include "orb/mesh/turn/server_text_resolve.h"
#include "orb/rt/clock.h"
#include "orb/stun/stun_message.h"

namespace orb::mesh {

struct SrflxMapping {
  // The address the STUN server saw, whatever its family.
  SocketAddress mapped;
  // The server's own address: where the mapping's refreshes go.
  stun::SocketAddress server;
};

// None on every failure, each with a debug line ("STUN server DNS lookup failed", "STUN
// binding failed; no server-reflexive candidate"). The caller bounds the whole call.
boost::asio::awaitable<std::optional<SrflxMapping>> quic_gather_srflx(const std::string& stun_server,
                                                                     DatagramSocket& socket,
                                                                     const SocketAddress& local, rt::Clock& clock,
                                                                     const TurnResolver& resolve = {});

// A duplicate of a UDP socket's descriptor that sends one STUN Binding indication (28
// bytes) to the server each time it is asked, from the socket's own port.
class NatRefreshHandle {
 public:
  // None when the socket has no descriptor or the system refuses a duplicate (then the
  // mapping is not refreshed, with a debug line); nothing else is lost.
  static std::optional<NatRefreshHandle> duplicate(const DatagramSocket& socket, stun::SocketAddress server);
  NatRefreshHandle(NatRefreshHandle&& other) noexcept;
  NatRefreshHandle& operator=(NatRefreshHandle&& other) noexcept;
  NatRefreshHandle(const NatRefreshHandle&) = delete;
  NatRefreshHandle& operator=(const NatRefreshHandle&) = delete;
  ~NatRefreshHandle();

  // The system's error when the send failed (the socket's buffer was full, or the route
  // is gone); none when the indication went.
  std::error_code send() const;
  const stun::SocketAddress& server() const { return server_; }

 private:
  NatRefreshHandle(int descriptor, stun::SocketAddress server) : descriptor_(descriptor), server_(server) {}
  int descriptor_ = -1;
  stun::SocketAddress server_;
};

}  // namespace orb::mesh
