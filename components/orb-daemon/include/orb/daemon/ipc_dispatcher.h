// Maps one decoded client request to exactly one reply. The dispatcher never fails as
// a whole: every failure of a command becomes an "error" reply, so every request line
// gets its answer. It owns no state and no lock; each branch touches the runtime's
// members under their own guards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orb/daemon/ipc_context.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"

namespace orb::daemon {

boost::asio::awaitable<proto::IpcResponse> ipc_handle_request(proto::IpcRequest request,
                                                              const IpcContext& context);

}  // namespace orb::daemon
