// Which of a TURN server's addresses a relayed endpoint is taken at: the server's text is
// resolved (a literal address is not), its addresses are put in race order (IPv6 and
// IPv4 alternating, IPv6 first) and probed in a staggered race: one probe starts every
// 50 ms while earlier ones still run, a probe that fails or goes unanswered starts the
// next one at once, and each probe is bounded to 500 ms. The first address that answers
// wins; without one the earliest unanswered address is tried anyway, and when every
// address is unusable the server is unreachable. The allocation is then taken there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/candidates/relayed_endpoint.h"
#include "orb/mesh/connection/turn_server_entry.h"
#include "orb/mesh/turn/relay_socket.h"
#include "orb/mesh/turn/server_text_resolve.h"
#include "orb/mesh/turn/turn_allocate.h"
#include "orb/rt/clock.h"
#include "orb/stun/stun_message.h"

namespace orb::mesh {

inline constexpr std::chrono::milliseconds kTurnRaceStep{50};
inline constexpr std::chrono::milliseconds kTurnProbeLimit{500};

// Answered: a STUN answer with the probe's id (a 401 too), or a TCP connection taken.
// Unanswered: silence, a send or receive error, a TCP connect that timed out.
// Unusable: no socket could be bound or connected to the address (no route), or the TCP
// connection was refused.
enum class TurnProbeOutcome : std::uint8_t { Answered, Unanswered, Unusable };

enum class TurnProbeCarrier : std::uint8_t { Udp, Tls };

using TurnProbe = std::function<boost::asio::awaitable<TurnProbeOutcome>(stun::SocketAddress)>;

// The real probe: an unauthenticated Allocate from a fresh UDP socket connected to the
// address, or a TCP connection opened and closed at once.
boost::asio::awaitable<TurnProbeOutcome> quic_turn_probe(stun::SocketAddress address,
                                                         TurnProbeCarrier carrier);

struct TurnServerAddressError {
  enum class Kind : std::uint8_t { DoesNotResolve, Unreachable, AllocationRefused };
  Kind kind = Kind::Unreachable;
  std::string server;  // the server text as given
  std::string detail;  // DoesNotResolve: the resolver's text; AllocationRefused: the relay's
  std::size_t resolved = 0;      // Unreachable
  stun::SocketAddress address;   // AllocationRefused

  // "the TURN server '{}' does not resolve: {}",
  // "none of the {} address(es) of the TURN server '{}' is reachable from this host",
  // "the relay at {} refused an allocation: {}".
  std::string display() const;
};

// The race alone over addresses already in race order (addresses_interleave_families); the chosen address or Unreachable.
boost::asio::awaitable<tl::expected<stun::SocketAddress, TurnServerAddressError>> turn_address_race(
    std::shared_ptr<rt::Clock> clock, std::string server, std::vector<stun::SocketAddress> ordered,
    TurnProbe probe);

struct TurnServerAddressEnvironment {
  std::shared_ptr<rt::Clock> clock;  // none: the steady clock
  TurnResolver resolve;              // none: the system resolver
  TurnProbe probe;                   // none: quic_turn_probe on the entry's carrier
  TurnAllocateEnvironment allocate;  // its clock is this clock when unset
};

struct QuicTurnServerAddress {
  std::shared_ptr<RelaySocket> relay;
  stun::SocketAddress server;
};

boost::asio::awaitable<tl::expected<QuicTurnServerAddress, TurnServerAddressError>>
quic_turn_server_address(boost::asio::any_io_executor executor, TurnServerEntry entry,
                         RelayFamily family, TurnServerAddressEnvironment environment = {});

// The relayed gathering's allocation on `entry`: the address race, then the allocation
// there; the failure as its text. Runs on the caller's executor.
RelayAllocate quic_relay_allocate(TurnServerEntry entry, TurnServerAddressEnvironment environment = {});

}  // namespace orb::mesh
