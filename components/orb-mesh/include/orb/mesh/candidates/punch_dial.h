// The dialer's punch race over an endpoint set: the peer's answer dialed from every
// endpoint, its increments read from the exchange's subscription and joining the race,
// the targets let in on the set's relays first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/candidates/endpoint_set.h"
#include "orb/mesh/candidates/increment_reader.h"
#include "orb/mesh/candidates/quic_punch_race.h"

namespace orb::mesh {

// `trickle` none: the answer promised nothing more (or the caller reads no increments).
boost::asio::awaitable<tl::expected<PunchWinner, PunchRaceFailure>> quic_punch_race_dial(
    EndpointSet set, std::vector<Candidate> answer, std::shared_ptr<QuicIncrementReader> trickle,
    identity::DeviceSigningKey key, std::optional<QuicKey> pinned_peer_key, std::shared_ptr<rt::Clock> clock);

}  // namespace orb::mesh
