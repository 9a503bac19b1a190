// The devices request: the devices discovered now, as the runtime's device list orders
// them.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

// devices {devices}; an empty list when none is known.
Reply ipc_devices(const IpcContext& context);

}  // namespace orb::daemon
