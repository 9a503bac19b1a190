// The runtime's paired-device store calls.
#include "orb/runtime/paired_devices.h"

#include "orb/runtime/runtime.h"

namespace orb::runtime {

// Runs paired-device calls through the runtime's with_identity_store and hands back the store's
// result or error unchanged.
tl::expected<std::vector<identity::PairedDevice>, identity::IdentityError>
runtime_list_paired_devices(Runtime& runtime) {
  return runtime.with_identity_store([](identity::IdentityStore& store) {
    return identity::identity_store_list_paired_devices(store);
  });
}

tl::expected<void, identity::IdentityError> runtime_set_paired_auto_accept(
    Runtime& runtime, const proto::Uuid& device_id, bool auto_accept) {
  // The store takes the id as text, so it is converted before entering the store; the lambda
  // borrows the string for the duration of the call.
  const auto id_text = proto::uuid_to_string(device_id);
  return runtime.with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_set_auto_accept(store, id_text, auto_accept);
  });
}

}  // namespace orb::runtime
