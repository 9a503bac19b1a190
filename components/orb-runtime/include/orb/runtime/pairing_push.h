// Telling the signaling server the paired set right away when a connection is live;
// otherwise the next registration carries it, so nothing is reported back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/identity_error.h"
#include "orb/identity/identity_store.h"
#include "orb/mesh/signaling/config.h"

namespace orb::runtime {

class Runtime;

// Every stored paired device as (id, key), newest pairing first; a row whose id is no
// UUID is left out. The caller holds the store's mutex if it has one. The live update
// and the registration both send this list.
tl::expected<std::vector<mesh::PairedKey>, identity::IdentityError> paired_keys(identity::IdentityStore& store);

// Sends "update_pairings" over the live client; without one, or when the send fails,
// only a debug line is logged.
boost::asio::awaitable<void> push_pairing_update(std::shared_ptr<Runtime> runtime,
                                                 std::vector<mesh::PairedKey> paired);

}  // namespace orb::runtime
