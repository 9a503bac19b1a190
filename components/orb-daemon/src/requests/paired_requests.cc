// The paired-device requests.
#include "requests/paired_requests.h"

#include "orb/proto/ipc_response.h"
#include "orb/runtime/device_identity_loading.h"
#include "orb/runtime/paired_devices.h"
#include "orb/runtime/pairing_push.h"
#include "orb/runtime/runtime.h"

namespace orb::daemon {

Reply ipc_paired_list(const IpcContext& context) {
  // Only a failed read of the store is an error; having no rows gives an empty list.
  auto rows = runtime::runtime_list_paired_devices(*context.runtime);
  if (!rows)
    co_return proto::ipc_error_response("failed to list paired devices: " + rows.error().display());
  proto::ipc_response::PairedDevices reply;
  for (const auto& row : *rows) {
    // A row that cannot be converted is skipped without failing the request, so the reply may hold
    // fewer devices than the store has rows.
    if (auto device = runtime::ipc_paired_device_from_row(row))
      reply.devices.push_back(std::move(*device));
  }
  co_return reply;
}

Reply ipc_paired_remove(request::PairedRemove request, const IpcContext& context) {
  const auto id_text = proto::uuid_to_string(request.device_id);
  // The removal and the reading of the remaining keys share one store access, so the set to push
  // is the one that this removal left.
  auto paired = context.runtime->with_identity_store(
      [&](identity::IdentityStore& store)
          -> tl::expected<std::vector<mesh::PairedKey>, identity::IdentityError> {
        auto removed = identity::identity_store_remove_paired_device(store, id_text);
        if (!removed) return tl::make_unexpected(std::move(removed.error()));
        return runtime::paired_keys(store);
      });
  // Covers both store steps, which share this lead; after either error nothing is pushed.
  if (!paired)
    co_return proto::ipc_error_response("failed to remove paired device: " +
                                        paired.error().display());
  // Awaited out here because the store callback is an ordinary function and cannot suspend.
  co_await runtime::push_pairing_update(context.runtime, std::move(*paired));
  co_return proto::ipc_response::Ok{};
}

Reply ipc_paired_set_auto_accept(request::PairedSetAutoAccept request, const IpcContext& context) {
  // An unpaired id arrives here as an error of the update, so there is no separate lookup before
  // it.
  auto updated = runtime::runtime_set_paired_auto_accept(*context.runtime, request.device_id,
                                                         request.auto_accept);
  if (!updated)
    co_return proto::ipc_error_response("failed to update paired device: " +
                                        updated.error().display());
  co_return proto::ipc_response::Ok{};
}

}  // namespace orb::daemon
