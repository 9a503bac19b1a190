// The paired set as the signaling server is told it, and its push.
#include "orb/runtime/pairing_push.h"

#include "orb/identity/paired_devices.h"
#include "orb/log/log.h"
#include "orb/runtime/runtime.h"

namespace orb::runtime {

// Reads the paired set from the identity store as id and key pairs, and sends such a set to the
// signaling server. A store error is returned to the caller, while a row whose id does not parse
// is skipped.
tl::expected<std::vector<mesh::PairedKey>, identity::IdentityError> paired_keys(identity::IdentityStore& store) {
  auto rows = identity::identity_store_list_paired_devices(store);
  if (!rows) return tl::make_unexpected(std::move(rows.error()));
  std::vector<mesh::PairedKey> keys;
  for (auto& row : *rows) {
    if (auto id = proto::uuid_parse(row.device_id)) keys.push_back({*id, std::move(row.public_key)});
  }
  return keys;
}

boost::asio::awaitable<void> push_pairing_update(std::shared_ptr<Runtime> runtime,
                                                 std::vector<mesh::PairedKey> paired) {
  // The read lock is held until the update has been handed over, so the client cannot be swapped
  // out meanwhile.
  auto slot = co_await runtime->signaling_client.read();
  if (!*slot) {
    log::debug(kRuntimeLogTarget,
               "no live signaling client; pairing will be asserted on next registration");
    co_return;
  }
  // A failed push is logged and not returned, so callers cannot tell it from success.
  if (auto sent = signaling_update_pairings(**slot, paired); !sent) {
    log::debug(kRuntimeLogTarget,
               "failed to push pairing update live; next registration self-heals",
               {{"error", sent.error().display()}});
  }
}

}  // namespace orb::runtime
