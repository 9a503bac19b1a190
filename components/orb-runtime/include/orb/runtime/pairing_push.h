// Telling the signaling server the paired set right away when a connection is live;
// otherwise the next registration carries it, so nothing is reported back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "orb/identity/identity_error.h"
#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"

namespace orb::runtime {

class Runtime;

using PairedDeviceMap = std::map<std::string, identity::PairedDevice>;

// Every stored paired device keyed by its device id text. The caller holds the store's
// mutex if it has one.
tl::expected<PairedDeviceMap, identity::IdentityError> paired_devices_map(
    identity::IdentityStore& store);

// Sends "update_pairings" over the live client; without one, or when the send fails,
// only a debug line is logged.
boost::asio::awaitable<void> push_pairing_update(std::shared_ptr<Runtime> runtime,
                                                 PairedDeviceMap paired);

}  // namespace orb::runtime
