// The shutdown, foreground and debug requests.
#include "requests/service_requests.h"

#include <boost/asio/this_coro.hpp>

#include "orb/daemon/shutdown_signal.h"
#include "orb/log/log.h"
#include "orb/runtime/app_foreground.h"

namespace orb::daemon {

Reply ipc_shutdown() {
  log::info(kHandlerLogTarget, "shutdown requested over IPC");
  // The stop is requested before the reply is returned, so this relies on request_shutdown only
  // scheduling the stop on this executor. Stopping on the spot would lose the Ok.
  request_shutdown(co_await boost::asio::this_coro::executor);
  co_return proto::ipc_response::Ok{};
}

Reply ipc_set_app_foreground(request::SetAppForeground request, const IpcContext& context) {
  runtime::runtime_set_app_foreground(*context.runtime, request.foreground);
  co_return proto::ipc_response::Ok{};
}

// Takes no request or context, since the answer is the same for every command.
Reply ipc_debug_not_supported() {
  co_return proto::ipc_error_response("not supported");
}

}  // namespace orb::daemon
