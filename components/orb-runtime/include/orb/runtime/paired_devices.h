// The runtime's reads and writes of the stored paired devices, each one store call under
// the identity-store mutex. A failure is the store's error, handed back unchanged.
#pragma once

#include <tl/expected.hpp>
#include <vector>

#include "orb/identity/identity_error.h"
#include "orb/identity/paired_devices.h"
#include "orb/proto/uuid.h"

namespace orb::runtime {

class Runtime;

// Every stored paired device, most recently paired first.
tl::expected<std::vector<identity::PairedDevice>, identity::IdentityError>
runtime_list_paired_devices(Runtime& runtime);
// The store's not-found error when no paired device has that id.
tl::expected<void, identity::IdentityError> runtime_set_paired_auto_accept(
    Runtime& runtime, const proto::Uuid& device_id, bool auto_accept);

}  // namespace orb::runtime
