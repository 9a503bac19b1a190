// Taking one TURN allocation with the long-term credentials the signaling server handed
// out: an unauthenticated Allocate whose answer names the realm and nonce, then the
// Allocate again with LIFETIME 600 and MESSAGE-INTEGRITY. An allocation of the other
// family is given back at once (a Refresh with LIFETIME 0) and counts as a failure. The
// relay is reached over UDP, or over TLS on TCP when a TLS server name is given.
//
// The allocation is everything a relay socket needs to run on: the authentication state
// (the credential itself is not kept, only the key made from it), the relayed address,
// the granted lifetime and the carrier, with the strand the carrier was made on; the
// result is the relay socket running on it. No user
// name, credential, key or nonce appears in a log line or an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/quic/datagram_socket.h"
#include "orb/mesh/turn/relay_error.h"
#include "orb/mesh/turn/relay_tls.h"
#include "orb/mesh/turn/turn_stream_transaction.h"
#include "orb/rt/clock.h"
#include "orb/stun/stun_message.h"

namespace orb::mesh {

inline constexpr std::uint32_t kTurnRequestedLifetime = 600;
inline constexpr std::chrono::seconds kRelayConnectLimit{5};
inline constexpr std::chrono::seconds kRelayHandshakeLimit{5};

enum class RelayFamily : std::uint8_t { IPv4 = 0, IPv6 = 1 };

// "IPv4", "IPv6".
std::string_view relay_family_name(RelayFamily family);
RelayFamily relay_family_of(const stun::SocketAddress& address);

// What a granted Allocate exchange gives, whatever carried it.
struct TurnAllocateGrant {
  stun::TurnAllocationAuth auth;
  stun::SocketAddress relayed;
  std::uint32_t lifetime = kTurnRequestedLifetime;
};

// One exchange of the allocation: a finished request out, the answer's bytes back.
using TurnExchange = std::function<boost::asio::awaitable<TurnAnswer>(std::vector<std::uint8_t>)>;

// The Allocate exchange on any carrier; every failure is the MeshError of the
// transaction, or WebSocket with the text of the check that failed.
boost::asio::awaitable<tl::expected<TurnAllocateGrant, MeshError>> turn_allocate_exchange(
    TurnExchange exchange, stun::SocketAddress server, std::string_view user_name,
    std::string_view credential, RelayFamily family);

// The same exchange on a bound UDP socket towards `server`.
boost::asio::awaitable<tl::expected<TurnAllocateGrant, MeshError>> turn_client_allocate(
    std::shared_ptr<DatagramSocket> socket, rt::Clock& clock, stun::SocketAddress server,
    std::string_view user_name, std::string_view credential, RelayFamily family);

using TurnCarrier = std::variant<std::shared_ptr<DatagramSocket>, std::unique_ptr<RelayStream>>;

struct TurnAllocation {
  stun::TurnAllocationAuth auth;
  stun::SocketAddress relayed;
  std::uint32_t lifetime = kTurnRequestedLifetime;
  rt::Clock::duration keepalive_cap{};
  // The carrier and the strand it runs on; for a stream, its buffer holds what the relay
  // sent behind the Allocate answer.
  TurnCarrier carrier;
  boost::asio::any_io_executor strand;
};

// What a test replaces: the clock, where the platform's trust anchors come from, and the
// PEM certificates of a test CA trusted besides them.
struct TurnAllocateEnvironment {
  std::shared_ptr<rt::Clock> clock;  // none: the steady clock
  RelayRootsLoader load_roots;       // none: relay_tls_load_platform_roots
  std::vector<std::string> extra_roots_pem = {};
};

struct TurnAllocateRequest {
  rt::Clock::duration keepalive_cap{};
  stun::SocketAddress server;
  // Present: TLS on TCP, the certificate checked for this name; absent: UDP.
  std::optional<std::string> tls_server_name;
  std::string user_name;
  std::string credential;
  RelayFamily family = RelayFamily::IPv4;
};

class RelaySocket;

// Takes the allocation and hands back its record with the carrier; runs on a new strand
// of `executor`, which the carrier keeps.
boost::asio::awaitable<tl::expected<TurnAllocation, RelayError>> turn_allocation_take(
    boost::asio::any_io_executor executor, TurnAllocateEnvironment environment,
    TurnAllocateRequest request);

// Takes the allocation and runs it as a relay socket on the allocation's strand, with
// the environment's clock.
boost::asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, RelayError>> turn_allocate(
    boost::asio::any_io_executor executor, TurnAllocateEnvironment environment,
    TurnAllocateRequest request);

}  // namespace orb::mesh
