/*
 * Stores a confirmed peer and then announces the changed set of paired keys. The key entry is
 * written before the name attached to it, and the key list is read last so that it includes the
 * new peer. A failed write ends as NotRecorded, with nothing pushed.
 */
#include "orb/pairing/pairing_record.h"

#include "orb/identity/paired_devices.h"
#include "orb/runtime/pairing_push.h"
#include "orb/runtime/runtime.h"

namespace orb::pairing {

boost::asio::awaitable<tl::expected<void, PairingError>> record_pairing(
    std::shared_ptr<runtime::Runtime> runtime, const PairingPeer& peer) {
  const auto id = proto::uuid_to_string(peer.device_id);
  auto stored = runtime->with_identity_store(
      [&](identity::IdentityStore& store)
          -> tl::expected<std::vector<mesh::PairedKey>, identity::IdentityError> {
        if (auto upserted = identity::identity_store_upsert_paired_device(store, id, peer.public_key);
            !upserted) {
          return tl::unexpected(upserted.error());
        }
        if (auto named = identity::identity_store_update_paired_metadata(
                store, id, peer.display_name, std::nullopt, std::nullopt);
            !named) {
          return tl::unexpected(named.error());
        }
        return runtime::paired_keys(store);
      });
  if (!stored) co_return tl::unexpected(PairingError::not_recorded(stored.error().display()));
  // The store callback is a plain function that cannot co_await, so the keys are carried out of it
  // and pushed here.
  co_await runtime::push_pairing_update(runtime, std::move(*stored));
  co_return tl::expected<void, PairingError>{};
}

}  // namespace orb::pairing
