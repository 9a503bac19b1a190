// The get_snapshot request: the runtime's state snapshot, the modules' parts included,
// as one reply. It never fails; every member of the snapshot has a fallback.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

// snapshot {snapshot}, each with the next sequence number; module calls receive the
// context's module runtime handle.
Reply ipc_get_snapshot(const IpcContext& context);

}  // namespace orb::daemon
