// The requests about the service process and its clients rather than a subsystem:
// stopping the service, a client app coming to the front or going back, and the debug
// commands, which this build does not serve.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

// "ok" at once; the stop begins a moment later so that the reply reaches the client.
Reply ipc_shutdown();
Reply ipc_set_app_foreground(request::SetAppForeground request, const IpcContext& context);
// "not supported" for debug_wedge, debug_ble_flags and debug_force_visibility_expiry.
Reply ipc_debug_not_supported();

}  // namespace orb::daemon
