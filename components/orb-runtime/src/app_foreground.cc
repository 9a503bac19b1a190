// The foreground flag and warming or cooling the candidate exchange.
#include "orb/runtime/app_foreground.h"

#include "orb/log/log.h"
#include "orb/runtime/runtime.h"

namespace orb::runtime {

void runtime_set_app_foreground(Runtime& runtime, bool foreground) {
  // The swap hands back the old value, so one step both stores the new state and tells whether
  // this call changed it.
  const bool previous = runtime.app_in_foreground.exchange(foreground);
  // A repeated "foreground" still asks for a pre-gather, whereas a repeated "background" stops at
  // the check below and cools nothing twice.
  if (foreground) {
    log::debug(kRuntimeLogTarget,
               "the app is in front of somebody; pre-gathering connection candidates",
               {{"repeat", previous}});
    runtime_warm_exchange_endpoints(runtime);
    return;
  }
  if (!previous) return;
  log::debug(kRuntimeLogTarget, "app went to the background; dropping pre-gathered candidates");
  runtime_cool_exchange_endpoints(runtime);
}

void runtime_warm_exchange_endpoints(Runtime& runtime) {
  // The slot can be empty, when the host has no QUIC exchange; that is only logged, and the
  // foreground flag has already been stored.
  if (auto exchange = runtime.exchange_slot.get()) {
    (*exchange)->pregather_request();
    return;
  }
  log::debug(kRuntimeLogTarget, "no QUIC exchange endpoints to warm on this host");
}

void runtime_cool_exchange_endpoints(Runtime& runtime) {
  if (auto exchange = runtime.exchange_slot.get()) {
    (*exchange)->cool_endpoints();
    return;
  }
  log::debug(kRuntimeLogTarget, "no QUIC exchange endpoints to cool on this host");
}

}  // namespace orb::runtime
