// Letting a peer's candidates in on this device's relays before they are dialed: every
// relay admits every target of its own family (a channel, or a bare permission when no
// channel number is free), all at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/candidates/candidate_messages.h"
#include "orb/mesh/candidates/endpoint_set.h"
#include "orb/mesh/candidates/quic_punch_race.h"
#include "orb/mesh/quic/error.h"
#include "orb/mesh/turn/relay_socket.h"
#include "orb/proto/uuid.h"

namespace orb::mesh {

// Success, or the first failure in (relay, target) order as a Relay QuicError; a target
// no relay shares a family with is skipped with a debug line. Nothing is undone.
boost::asio::awaitable<tl::expected<void, QuicError>> quic_relay_permit_peer(
    std::vector<std::shared_ptr<RelaySocket>> relays, std::vector<Candidate> targets);

// The relays of the set's relayed entries, in set order.
std::vector<std::shared_ptr<RelaySocket>> endpoint_set_relays(const EndpointSet& set);

// The answering side: the offer filtered as any offer, its candidates let in on the
// set's relays (a failure is a debug line; the answer goes on), and the set's candidates
// to answer with.
boost::asio::awaitable<std::vector<Candidate>> quic_relay_permit_offerer(EndpointSet set, proto::Uuid peer,
                                                                        std::vector<Candidate> offered);

// The permission as a punch race's permit step; none when there is no relay.
PunchPermit quic_relay_permit_for_race(std::vector<std::shared_ptr<RelaySocket>> relays);

}  // namespace orb::mesh
