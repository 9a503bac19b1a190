// Recording a confirmed pairing: the peer becomes a paired device (a re-pairing keeps
// its auto-accept choice, platform and device type) and the signaling server is told
// the paired set at once when a connection is up; otherwise the next registration
// carries it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <tl/expected.hpp>

#include "orb/pairing/pairing_error.h"
#include "orb/pairing/pake_exchange.h"

namespace orb::pairing {

// NotRecorded with the store's error text when a store step fails; steps done stay.
boost::asio::awaitable<tl::expected<void, PairingError>> record_pairing(
    std::shared_ptr<runtime::Runtime> runtime, const PairingPeer& peer);

}  // namespace orb::pairing
