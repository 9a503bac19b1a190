// The first step of a WebRTC attempt on either side: UDP sockets on this device's own
// addresses, their host candidates, a server-reflexive candidate when a STUN server is
// named, and a relayed candidate on a TURN allocation whenever TURN credentials are
// given. The result owns the sockets, the allocation and the stack instance that knows
// the candidates; the event loop takes them all over once the SDP has been exchanged.
//
// Up to 8 addresses are bound, the default-route address first (it takes the place of
// the last one when missing); with no address at all, 127.0.0.1. Once TURN credentials
// are given a relay problem fails the gathering: an attempt never goes on quietly
// without the relay it was promised.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/quic/datagram_socket.h"
#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/mesh/turn/server_text_resolve.h"
#include "orb/rt/clock.h"
#include "orb/stun/stun_message.h"
#include "orb/webrtc/peer.h"

namespace orb::mesh {

inline constexpr std::size_t kWebRtcHostAddressCap = 8;
inline constexpr std::chrono::seconds kWebRtcStunWait{3};
inline constexpr std::uint32_t kWebRtcRelayLifetime = 600;

enum class RelayPolicy : std::uint8_t { Auto, RelayOnly };
// "Auto", "RelayOnly".
std::string_view relay_policy_name(RelayPolicy policy);

// One UDP socket of the attempt with the address it is bound at.
struct WebRtcSocket {
  std::shared_ptr<DatagramSocket> socket;
  boost::asio::ip::udp::endpoint local;
};

// The allocation on the TURN server, taken on the primary socket.
struct RelayAllocation {
  boost::asio::ip::udp::endpoint server;
  boost::asio::ip::udp::endpoint relayed;
  // User name, realm, nonce and long-term key; the nonce changes when the relay says so.
  stun::TurnAllocationAuth auth;
  std::uint32_t lifetime = kWebRtcRelayLifetime;
};

struct IceGathering {
  WebRtcSocket primary;
  std::vector<WebRtcSocket> others;  // in binding order
  // Host candidates in binding order, then the server-reflexive one, then the relayed one.
  std::vector<webrtc::Candidate> candidates;
  std::optional<RelayAllocation> relay;
  // Knows every candidate above.
  std::unique_ptr<webrtc::Peer> peer;
  // The times `peer` is handed, from the SDP on: the environment's stack clock, or the
  // real clock when it names none; always set.
  std::shared_ptr<rt::Clock> stack_clock;
};

// Where the addresses come from; a test hands in its own.
struct WebRtcGatherEnvironment {
  // required: the waits of the attempt (the STUN and TURN answers, the SDP answer, the
  // channel's opening) and the relay refresh; the event loop keeps it
  std::shared_ptr<rt::Clock> clock;
  // The times the stack itself runs on: ICE pacing and consent, DTLS and SCTP
  // retransmission. It may not run faster than real time (see peer.h), so a test that
  // moves `clock` by minutes leaves this one alone. none: the real clock.
  std::shared_ptr<rt::Clock> stack_clock;
  // none: local_addresses_ranked and default_route_probe
  std::function<std::vector<boost::asio::ip::address>()> ranked_addresses;
  std::function<std::optional<boost::asio::ip::address>()> primary_address;
  TurnResolver resolve;  // none: the system resolver
};

// The addresses to bind, in order (see above); `ranked` is empty under RelayOnly.
std::vector<boost::asio::ip::address> webrtc_host_addresses(std::vector<boost::asio::ip::address> ranked,
                                                           const std::optional<boost::asio::ip::address>& primary);

// Gathers for a stack instance of `role`. Fails with RelayRequired, IceFailed or
// RelayAllocationFailed; dropping it part-way closes what was bound.
boost::asio::awaitable<tl::expected<IceGathering, MeshError>> webrtc_gather_and_connect(
    const std::optional<TurnCredentials>& turn, RelayPolicy policy, webrtc::PeerRole role,
    const WebRtcGatherEnvironment& environment);

// The socket whose local address is `source`: the primary when it is, else the first
// other socket that is, else the primary.
const WebRtcSocket& socket_addr_in_list(const WebRtcSocket& primary, std::span<const WebRtcSocket> others,
                                        const boost::asio::ip::udp::endpoint& source);

}  // namespace orb::mesh
