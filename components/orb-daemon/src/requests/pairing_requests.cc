// The PIN pairing requests: the room requests go to pairing, which runs the exchange
// the room starts; the word confirmation only hands the user's verdict to a pairing
// that waits for it.
#include "requests/pairing_requests.h"

#include "orb/pairing/pairing_timings.h"
#include "orb/pairing/pin_rooms.h"
#include "orb/proto/ipc_response.h"
#include "orb/runtime/runtime.h"

namespace orb::daemon {

Reply ipc_pin_create(const IpcContext& context) {
  co_return co_await pairing::pin_create(context.runtime);
}

Reply ipc_pin_join(request::PinJoin request, const IpcContext& context) {
  co_return co_await pairing::pin_join(context.runtime, std::move(request.pin),
                                       pairing::pairing_timings_from_environment());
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
