// The punch race over sockets: every (local endpoint, peer candidate) pair dialed at
// once, trickled candidates joining while it runs, the first authenticated handshake
// kept and every other dial dropped. The decisions are PunchRace's; this task dials,
// reads the trickle and sleeps on the clock it is given. Its dials, its trickle read
// and its wake-ups are operations of one set polled by the race's task, so dropping the
// race drops all of them.
//
// The dial is a function (built once per race, after the pairs), so the loop runs the
// same over scripted dials as over QUIC endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/candidates/punch_race.h"
#include "orb/mesh/quic/connection.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

using PunchDialResult = tl::expected<AuthenticatedQuic, QuicError>;
// Dials `target` from the endpoint at index `endpoint`.
using PunchDial =
    std::function<boost::asio::awaitable<PunchDialResult>(std::size_t endpoint, SocketAddress target)>;
// Builds the race's dial once its first pairs are known; a failure ends the race before
// any dial.
using PunchDialPrepare = std::function<tl::expected<PunchDial, QuicError>()>;
// The next trickled batch, or none for "no more" (then it is not asked again).
using PunchTrickle = std::function<boost::asio::awaitable<std::optional<std::vector<Candidate>>>()>;
// Asks this device's relays to admit `targets`; the text of the first failure.
using PunchPermit =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::vector<Candidate> targets)>;

struct PunchRaceInputs {
  // Each endpoint's local address, in set order; `relayed`: the endpoint on a relay.
  std::vector<SocketAddress> endpoints;
  std::optional<std::size_t> relayed;
  PunchDialPrepare prepare;
  PunchTrickle trickle;  // empty: nothing is trickled
  PunchPermit permit;    // empty: no relay to permit on
  std::shared_ptr<rt::Clock> clock;
  PunchRaceTimes times;
};

struct PunchWinner {
  AuthenticatedQuic connection;
  // Relayed from the relayed endpoint, else the target's kind; none (with a warning)
  // when the address is not a target.
  std::optional<QuicCandidateKind> kind;
  SocketAddress from;
  SocketAddress addr;
  bool via_relay = false;
};

struct PunchRaceFailure {
  // NoCandidates, NoSharedFamily, PunchFailed (with the pairs dialed) or Config.
  QuicError error;
  // How the race ended: Deadline apart from the others.
  PunchRaceEnd end = PunchRaceEnd::Exhausted;
};

boost::asio::awaitable<tl::expected<PunchWinner, PunchRaceFailure>> quic_punch_race(
    std::vector<Candidate> offered, PunchRaceInputs inputs);

// The dial over QUIC endpoints (in the order of PunchRaceInputs::endpoints): the punch
// client configuration of (key, expected key), one for the race; each dial runs on
// its endpoint's executor, which must be the race's.
PunchDialPrepare quic_punch_dial_prepare(std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                                         identity::DeviceSigningKey key,
                                         std::optional<QuicKey> expected_peer_key);

}  // namespace orb::mesh
