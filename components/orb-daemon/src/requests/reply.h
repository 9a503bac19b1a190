// What every request handler of this folder is: a coroutine that takes the decoded
// request (when it has members) and the connection's shared context, and yields exactly
// one reply. A handler never fails as a whole; each failure it meets is an "error"
// reply, so the dispatcher answers every request line. Each family of requests has its
// own file pair here, so that a subsystem arriving later replaces its family whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "orb/daemon/ipc_context.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"

namespace orb::daemon {

using Reply = boost::asio::awaitable<proto::IpcResponse>;
namespace request = proto::ipc_request;

// The log target of every line a handler writes.
inline constexpr std::string_view kHandlerLogTarget = "orb_daemon::ipc::handler";

}  // namespace orb::daemon
