// The set_visibility request.
#include "requests/visibility_requests.h"

#include "orb/runtime/visibility.h"

namespace orb::daemon {

Reply ipc_set_visibility(request::SetVisibility request, const IpcContext& context) {
  // `request.mode` is moved away here, so the text of a refusal can come only from `changed`,
  // which carries it.
  auto changed = co_await runtime::runtime_set_visibility(context.runtime, std::move(request.mode));
  if (!changed) co_return proto::ipc_error_response(changed.error().display());
  co_return proto::ipc_response::Ok{};
}

}  // namespace orb::daemon
