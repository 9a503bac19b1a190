// The paired-device requests: list the paired devices, remove one, and switch its
// auto-accept. A failure is the plain error "{what failed}: {store error}" with no
// failure record.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

// paired_devices, most recently paired first; rows whose id is not a UUID are left out.
Reply ipc_paired_list(const IpcContext& context);
// ok (also for an id that is not paired) after pushing the new paired set.
Reply ipc_paired_remove(request::PairedRemove request, const IpcContext& context);
// The store's "identity not found" for an id that is not paired.
Reply ipc_paired_set_auto_accept(request::PairedSetAutoAccept request, const IpcContext& context);

}  // namespace orb::daemon
