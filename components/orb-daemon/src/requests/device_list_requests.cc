// The devices request.
#include "requests/device_list_requests.h"

#include "orb/runtime/device_list.h"
#include "orb/runtime/discovered_device.h"

namespace orb::daemon {

// The reply holds one entry for each record and keeps the list's order; an empty list gives an
// empty reply, not an error.
Reply ipc_devices(const IpcContext& context) {
  auto list = co_await runtime::runtime_device_list(context.runtime);
  proto::ipc_response::Devices reply;
  reply.devices.reserve(list.size());
  for (const auto& device : list)
    reply.devices.push_back(runtime::ipc_device_from_record(device));
  co_return reply;
}

}  // namespace orb::daemon
