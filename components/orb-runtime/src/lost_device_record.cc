// The lost-device record's writes and reads, over the runtime's observation record.
#include "orb/runtime/lost_device_record.h"

#include <algorithm>

#include "orb/runtime/runtime.h"

namespace orb::runtime {

// Remembers devices that vanished recently, so that other code can tell a device just lost from
// one never seen. note_device_lost skips an id still present in either device table, so callers
// remove it there first. A local loss is kept when signaling is online and no other local loss
// happened in the last 120 s. lost_device_age_ms reads the entry, and forget_lost_device drops it
// when the device returns.
boost::asio::awaitable<void> note_device_lost(std::shared_ptr<Runtime> runtime, proto::Uuid id,
                                              LossOrigin origin) {
  {
    auto local = co_await runtime->local_devices.read();
    if (local->contains(id)) co_return;
  }
  {
    auto remote = co_await runtime->remote_devices.read();
    if (remote->contains(id)) co_return;
  }
  bool online = false;
  if (origin == LossOrigin::LocalLoss) {
    auto status = co_await runtime->signaling_status.read();
    online = *status == "online";
  }
  const auto now = runtime->clock->now();
  auto record = co_await runtime->recent_observations.write();
  prune_observation_record(*record, now);
  // Stored with a false flag, which the burst cleanup below passes over, and not counted as a
  // local loss.
  if (origin == LossOrigin::RemoteOffline) {
    record->devices[id] = ObservedDevice{now, false};
    co_return;
  }
  // Checked before the new stamp is added, or it would always be true. If A is lost at 0 s and B
  // at 50 s, A's flagged entry is erased and B gets none; with B at 130 s, A's stamp has been
  // pruned and B is recorded.
  const bool another_recent_loss = !record->observations.empty();
  record->observations.push_back(now);
  if (another_recent_loss) {
    timed_map_erase_within_120s(record->devices, now);
    co_return;
  }
  if (origin == LossOrigin::LocalLoss && online) record->devices[id] = ObservedDevice{now, true};
}

boost::asio::awaitable<std::optional<std::uint64_t>> lost_device_age_ms(
    std::shared_ptr<Runtime> runtime, proto::Uuid id) {
  const auto now = runtime->clock->now();
  auto record = co_await runtime->recent_observations.write();
  prune_observation_record(*record, now);
  const auto found = record->devices.find(id);
  if (found == record->devices.end()) co_return std::nullopt;
  const auto age = found->second.at > now ? rt::Clock::duration::zero() : now - found->second.at;
  co_return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
}

boost::asio::awaitable<void> forget_lost_device(std::shared_ptr<Runtime> runtime, proto::Uuid id) {
  auto record = co_await runtime->recent_observations.write();
  record->devices.erase(id);
}

LossOrigin local_loss_origin(const Runtime& runtime) {
  const auto health = watchdog_health_snapshot(*runtime.watchdog);
  const auto entry = std::find_if(health.begin(), health.end(), [](const auto& subsystem) {
    return subsystem.name == "discovery_forwarder";
  });
  // A forwarder missing from the snapshot is treated like a healthy one.
  if (entry != health.end() && entry->state != "healthy") {
    return LossOrigin::LocalLossDiscoveryUnhealthy;
  }
  return LossOrigin::LocalLoss;
}

}  // namespace orb::runtime
