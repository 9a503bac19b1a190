// The paired set as a map, and its push to the signaling server.
#include "orb/runtime/pairing_push.h"

#include "orb/log/log.h"
#include "orb/runtime/runtime.h"

namespace orb::runtime {

tl::expected<PairedDeviceMap, identity::IdentityError> paired_devices_map(
    identity::IdentityStore& store) {
  auto rows = identity::identity_store_list_paired_devices(store);
  if (!rows) return tl::make_unexpected(std::move(rows.error()));
  PairedDeviceMap map;
  for (auto& row : *rows) {
    auto id = row.device_id;
    map.emplace(std::move(id), std::move(row));
  }
  return map;
}

boost::asio::awaitable<void> push_pairing_update(std::shared_ptr<Runtime> runtime,
                                                 PairedDeviceMap paired) {
  auto slot = co_await runtime->signaling_client.read();
  if (!*slot) {
    log::debug(kRuntimeLogTarget,
               "no live signaling client; pairing will be asserted on next registration");
    co_return;
  }
  std::vector<mesh::PairedKey> keys;
  for (const auto& [id_text, device] : paired) {
    if (auto id = proto::uuid_parse(id_text)) keys.push_back({*id, device.public_key});
  }
  if (auto sent = signaling_update_pairings(**slot, keys); !sent) {
    log::debug(kRuntimeLogTarget,
               "failed to push pairing update live; next registration self-heals",
               {{"error", sent.error().display()}});
  }
}

}  // namespace orb::runtime
