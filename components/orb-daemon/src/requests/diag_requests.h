// The diagnostic report request.
#pragma once

#include "requests/reply.h"

namespace orb::daemon {

Reply ipc_build_diag_report(request::BuildDiagReport request, const IpcContext& context);

}  // namespace orb::daemon
