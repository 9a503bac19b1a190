// The set_visibility request, also the answer to set_setting with the key "visibility":
// the runtime changes the mode, and the reply says whether the mode was one of the
// three.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

// "ok", or the plain error "invalid visibility mode: {mode} (expected everyone,
// contacts_only, or none)" with nothing changed.
Reply ipc_set_visibility(request::SetVisibility request, const IpcContext& context);

}  // namespace orb::daemon
