// Merging local announcements into the device tables, and losses out of them.
#include "orb/runtime/discovery_event_loop.h"

#include <algorithm>
#include <vector>

#include "orb/log/log.h"
#include "orb/runtime/device_list.h"
#include "orb/runtime/lost_device_record.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/supervised_loop.h"

namespace orb::runtime {
namespace {

// The union of the mechanisms' address lists (Mdns first), each address at its first
// occurrence, and the conjunction of their QUIC flags.
void merge_sightings(const std::map<DiscoveryMechanism, SourceSighting>& sightings,
                     DiscoveredDevice& device) {
  // The list is rebuilt from nothing, so an address that no mechanism reports any more disappears.
  // Lists {A, B} and {B, C} merge to A, B, C.
  device.addresses.clear();
  bool quic = true;
  for (const auto& [mechanism, sighting] : sightings) {
    for (const auto& address : sighting.addresses) {
      if (std::find(device.addresses.begin(), device.addresses.end(), address) ==
          device.addresses.end()) {
        device.addresses.push_back(address);
      }
    }
    quic = quic && sighting.quic;
  }
  // With no sightings the loop leaves quic true, hence the separate check for an empty map.
  device.quic = !sightings.empty() && quic;
}

// An absent record and a record with an empty key give the same answer, so callers have one "key
// unknown" case. The key is returned as a copy and stays valid after the table lock is released.
std::optional<std::vector<std::uint8_t>> non_empty_key(const DeviceTable& table,
                                                       const proto::Uuid& id) {
  const auto found = table.find(id);
  if (found == table.end() || found->second.public_key.empty()) return std::nullopt;
  return found->second.public_key;
}

// Checks the announced key against what is known, fills gaps from existing records, then stores
// the merged record and tells clients. The tables are locked in separate steps, so they may change
// between the checks and the final write.
boost::asio::awaitable<void> apply_announcement(std::shared_ptr<Runtime> runtime,
                                                DiscoveredDevice device,
                                                DiscoveryMechanism mechanism) {
  const auto id = device.id;
  std::optional<std::vector<std::uint8_t>> known_key;
  std::optional<std::string> known_name;
  {
    auto remote = co_await runtime->remote_devices.read();
    if (const auto found = remote->find(id); found != remote->end()) {
      // The flag is only ever raised here: a remote record marked as own overrides an announcement
      // that does not say so, while a remote false changes nothing.
      if (found->second.own_device) device.own_device = true;
      known_key = non_empty_key(*remote, id);
      if (known_key) known_name = found->second.display_name;
    }
  }
  {
    auto local = co_await runtime->local_devices.read();
    if (const auto found = local->find(id); found != local->end()) {
      const auto local_key = non_empty_key(*local, id);
      // A key from the remote table takes precedence. The local key serves when the remote record
      // is absent or has none, so if the two differ, the announcement is compared with the remote
      // one.
      if (!known_key && local_key) known_key = local_key;
      // The name a keyed local record carries is the one that goes with the known key.
      if (local_key && *local_key == *known_key) known_name = found->second.display_name;
    }
  }
  // Noted before the merged key is stored in device.public_key, since afterwards an announcement
  // that came without a key could no longer be told apart.
  const bool announced_without_key = device.public_key.empty();
  auto key = pick_consistent_bytes(known_key, device.public_key);
  // Nothing has been written up to this point, so a rejected announcement leaves the tables and
  // the lost-device record as they were and sends no event.
  if (!key) {
    log::warn(kRuntimeLogTarget,
              "ignoring local announcement: public key conflicts with known key",
              {{"device", proto::uuid_to_string(id)}});
    co_return;
  }
  device.public_key = std::move(*key);
  // An announcement that proves nothing about who it is may not rename a device whose
  // key is known.
  if (announced_without_key && known_key && known_name) device.display_name = *known_name;

  // A field missing from the announcement is filled in here because the new record replaces the
  // old one whole; without this, a sparse announcement would wipe a known platform or device type.
  if (!device.platform || !device.device_type) {
    auto local = co_await runtime->local_devices.read();
    auto remote = co_await runtime->remote_devices.read();
    const auto local_record = local->find(id);
    const auto remote_record = remote->find(id);
    // An announced value stays, then the local record is tried, then the remote one. The two
    // fields are filled independently and may come from different records.
    auto fill = [&](std::optional<std::string>& field, auto member) {
      if (field) return;
      if (local_record != local->end() && local_record->second.*member) {
        field = local_record->second.*member;
      } else if (remote_record != remote->end() && remote_record->second.*member) {
        field = remote_record->second.*member;
      }
    };
    fill(device.platform, &DiscoveredDevice::platform);
    fill(device.device_type, &DiscoveredDevice::device_type);
  }

  // The device is present again, so its lost entry goes; otherwise lost_device_age_ms would still
  // report an age for it.
  co_await forget_lost_device(runtime, id);

  proto::IpcDevice rendered;
  {
    // Held until the device record is written, so sightings and merged record change together for
    // anyone who takes the source lock first.
    auto sources = co_await runtime->local_device_sources.write();
    auto& sightings = (*sources)[id];
    // Replaces this mechanism's earlier sighting instead of adding to it. The copy must be made
    // before merge_sightings, which clears device.addresses and fills it with the union.
    sightings[mechanism] = SourceSighting{device.addresses, device.quic};
    merge_sightings(sightings, device);
    // Rendered while the record is still whole, as it is moved into the table next. The event
    // itself is sent after both locks are released.
    rendered = ipc_device_from_record(device);
    auto local = co_await runtime->local_devices.write();
    (*local)[id] = std::move(device);
  }
  runtime->events.send(proto::ipc_event::DeviceFound{std::move(rendered)});
}

// Withdraws one mechanism's sighting; the device is lost when no sighting remains. If two
// mechanisms saw it, the first loss merely shrinks the address list, and the second removes the
// record and sends DeviceLost.
boost::asio::awaitable<void> apply_loss(std::shared_ptr<Runtime> runtime, proto::Uuid id,
                                        DiscoveryMechanism mechanism) {
  bool lost = false;
  {
    auto sources = co_await runtime->local_device_sources.write();
    auto local = co_await runtime->local_devices.write();
    const auto entry = sources->find(id);
    if (entry == sources->end()) {
      // Without a source entry there is nothing to withdraw, so the record goes directly. The
      // erase count keeps a repeated loss from sending a second event.
      lost = local->erase(id) > 0;
    } else {
      entry->second.erase(mechanism);
      if (entry->second.empty()) {
        sources->erase(entry);
        lost = local->erase(id) > 0;
      } else if (const auto record = local->find(id); record != local->end()) {
        // Another mechanism still sees the device, so its addresses and QUIC flag are recomputed
        // from what is left. No event is sent for this change.
        merge_sightings(entry->second, record->second);
      }
    }
  }
  if (!lost) co_return;
  runtime->events.send(proto::ipc_event::DeviceLost{id});
  // Called after the block above has released local_devices, which note_device_lost reads to
  // confirm that the device is really gone.
  co_await note_device_lost(runtime, id, local_loss_origin(*runtime));
}

// Refreshes the stamp that the device reaper measures against its TTL. An unknown id is ignored,
// so a sighting alone cannot create a record.
boost::asio::awaitable<void> apply_seen(std::shared_ptr<Runtime> runtime, proto::Uuid id) {
  auto local = co_await runtime->local_devices.write();
  if (const auto record = local->find(id); record != local->end()) {
    record->second.last_seen = runtime->clock->now();
  }
}

}  // namespace

// Found and updated events share one path, because apply_announcement overwrites the mechanism's
// sighting whether or not the device was known.
boost::asio::awaitable<void> discovery_event_apply(std::shared_ptr<Runtime> runtime,
                                                   mesh::DiscoveryEvent event,
                                                   DiscoveryMechanism mechanism) {
  if (auto* found = std::get_if<mesh::discovery_event::DeviceFound>(&event)) {
    co_await apply_announcement(std::move(runtime), std::move(found->device), mechanism);
  } else if (auto* updated = std::get_if<mesh::discovery_event::DeviceUpdated>(&event)) {
    co_await apply_announcement(std::move(runtime), std::move(updated->device), mechanism);
  } else if (auto* lost = std::get_if<mesh::discovery_event::DeviceLost>(&event)) {
    co_await apply_loss(std::move(runtime), lost->device_id, mechanism);
  } else if (auto* seen = std::get_if<mesh::discovery_event::DeviceSeen>(&event)) {
    co_await apply_seen(std::move(runtime), seen->device_id);
  }
}

boost::asio::awaitable<void> discovery_event_loop(
    std::shared_ptr<Runtime> runtime, rt::BroadcastReceiver<mesh::DiscoveryEvent> receiver,
    BeatHandle beat, DiscoveryMechanism mechanism) {
  // The lambdas refer to this coroutine's receiver, runtime and mechanism. These stay alive
  // because the coroutine remains suspended on the pump below while the lambdas are in use.
  auto wait = [&receiver] { return receiver.ready(); };
  auto take = [&]() -> boost::asio::awaitable<bool> {
    auto received = receiver.try_recv();
    if (!received) {
      const auto& error = received.error();
      if (error.kind == rt::BroadcastRecvError::Kind::Lagged) {
        log::warn(kRuntimeLogTarget, "discovery event channel lagged", {{"skipped", error.missed}});
      }
      // Closed is the one error that yields false. After a lag the skipped events are gone, but
      // the loop can go on with those that follow.
      co_return error.kind != rt::BroadcastRecvError::Kind::Closed;
    }
    co_await discovery_event_apply(runtime, std::move(*received), mechanism);
    co_return true;
  };
  co_await pump_beside_ticks(std::move(beat), std::move(wait), std::move(take), PumpRules{});
}

boost::asio::awaitable<void> discovery_forwarder_run(std::shared_ptr<Runtime> runtime,
                                                     BeatHandle beat) {
  // With no discovery service there is nothing to forward: the task beats once and ends.
  if (!runtime->discovery) {
    watchdog_beat_at(beat);
    co_return;
  }
  // Subscribing comes before reading the table. The other way round, a device found between the
  // two steps would be in neither the copy nor the events.
  auto receiver = runtime->discovery->subscribe();
  // What mDNS found before this subscription is in its table and in no event this
  // receiver sees: a peer's answer can come within a millisecond of the browse's start,
  // before this task runs, and would otherwise wait for the peer's next announcement.
  // A device found meanwhile comes twice, which merges the same way.
  std::vector<DiscoveredDevice> known;
  {
    // Records are copied out first so that the table lock is not held across the awaits that apply
    // them.
    auto table = co_await runtime->discovery->mdns_devices()->read();
    for (const auto& entry : *table)
      known.push_back(entry.second);
  }
  for (auto& device : known) {
    // Named first: g++ 12 destroys an aggregate made inside a co_await expression twice.
    mesh::DiscoveryEvent found{mesh::discovery_event::DeviceFound{std::move(device)}};
    co_await discovery_event_apply(runtime, std::move(found), DiscoveryMechanism::Mdns);
  }
  co_await discovery_event_loop(std::move(runtime), std::move(receiver), std::move(beat),
                                DiscoveryMechanism::Mdns);
}

}  // namespace orb::runtime
