// The PIN pairing requests: creating and joining a pairing room on the signaling
// server, and the user's verdict on the words a pairing waits for.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

// Without a live signaling client: "not connected to signaling server".
// pin_join starts the joiner's pairing task after its reply.
Reply ipc_pin_create(const IpcContext& context);
Reply ipc_pin_join(request::PinJoin request, const IpcContext& context);
// "ok" when a pairing with that device waited for the words and took the verdict.
Reply ipc_pin_confirm_sas(request::PinConfirmSas request, const IpcContext& context);

}  // namespace orb::daemon
