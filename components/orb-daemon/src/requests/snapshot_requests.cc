// The get_snapshot request.
#include "requests/snapshot_requests.h"

#include "orb/runtime/snapshot.h"

namespace orb::daemon {

// Suspends until the snapshot is built, then moves it into the reply; `context` is a reference and
// must outlive the coroutine.
Reply ipc_get_snapshot(const IpcContext& context) {
  auto snapshot = co_await runtime::build_state_snapshot(context.runtime, *context.modules,
                                                         context.module_context);
  co_return proto::ipc_response::Snapshot{std::move(snapshot)};
}

}  // namespace orb::daemon
