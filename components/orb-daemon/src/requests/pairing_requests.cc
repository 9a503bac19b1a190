// The PIN pairing requests. Rooms live on the signaling server, and this build has no
// signaling client that can connect, so creating and joining a room always meet the
// "not connected to signaling server" failure that a device in local-only mode gets.
// The word confirmation is served in full: it only hands the user's verdict to a
// pairing that waits for it.
#include "requests/pairing_requests.h"

#include "orb/proto/ipc_response.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/signaling_connection.h"

namespace orb::daemon {
namespace {

// Room requests need the live signaling client; until one can be installed there is
// none to ask, whatever the slot holds.
Reply room_request_unavailable(const IpcContext& context) {
  return runtime::signaling_unavailable_reply(context.runtime);
}

}  // namespace

Reply ipc_pin_create(const IpcContext& context) {
  return room_request_unavailable(context);
}

Reply ipc_pin_join(request::PinJoin, const IpcContext& context) {
  return room_request_unavailable(context);
}

Reply ipc_pin_confirm_sas(request::PinConfirmSas request, const IpcContext& context) {
  std::optional<runtime::PendingWordConfirmation> pending;
  {
    auto confirmations = co_await context.runtime->pending_confirmations.write();
    if (auto entry = confirmations->find(request.device_id); entry != confirmations->end()) {
      pending = std::move(entry->second);
      confirmations->erase(entry);
    }
  }
  // The verdict goes out with no lock held; an exchange that has given up no longer
  // listens, and the user learns that nothing waited for the words.
  if (pending && pending->reply.send(request.matches).has_value())
    co_return proto::ipc_response::Ok{};
  co_return proto::ipc_error_response("no pairing on this device is waiting for those words");
}

}  // namespace orb::daemon
