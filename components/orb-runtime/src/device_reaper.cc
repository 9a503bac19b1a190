// The device reaper's tick.
#include "orb/runtime/device_reaper.h"

#include "orb/log/log.h"
#include "orb/proto/health_policy.h"
#include "orb/runtime/lost_device_record.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/supervised_loop.h"

namespace orb::runtime {
namespace {

// Removes local device records whose last_seen has fallen too far behind, catching devices that
// discovery did not report as lost. A tick takes expired ids out of the device and source tables
// together and sends DeviceLost while both are locked. With the locks released, it passes the ids
// to note_device_lost, and the next tick starts over from the tables.
constexpr std::string_view kReaperLogTarget = "orb_runtime::device_reaper";

}  // namespace

boost::asio::awaitable<std::vector<proto::Uuid>> reap_expired_local_devices(
    std::shared_ptr<Runtime> runtime, rt::Clock::duration ttl) {
  std::vector<proto::Uuid> removed;
  {
    const auto now = runtime->clock->now();
    // Sources are locked before devices, the order apply_announcement and apply_loss also use;
    // taking them the other way round could deadlock against those.
    auto sources = co_await runtime->local_device_sources.write();
    auto local = co_await runtime->local_devices.write();
    for (const auto& [id, device] : *local) {
      // A last_seen ahead of now counts as age zero instead of going negative. A device aged
      // exactly ttl stays.
      const auto age =
          device.last_seen > now ? rt::Clock::duration::zero() : now - device.last_seen;
      if (age > ttl) removed.push_back(id);
    }
    for (const auto& id : removed) {
      local->erase(id);
      sources->erase(id);
      runtime->events.send(proto::ipc_event::DeviceLost{id});
    }
  }
  if (removed.empty()) co_return removed;
  // Both write locks have ended by here, which matters because note_device_lost takes a read lock
  // on local_devices itself.
  const auto origin = local_loss_origin(*runtime);
  for (const auto& id : removed) {
    log::info(kReaperLogTarget, "local device reaped (last_seen exceeded TTL backstop)",
              {{"device_id", proto::uuid_to_string(id)}});
    co_await note_device_lost(runtime, id, origin);
  }
  co_return removed;
}

boost::asio::awaitable<void> device_reaper_task(std::shared_ptr<Runtime> runtime, BeatHandle beat) {
  const auto ttl = std::chrono::milliseconds(proto::health_policy().local_device_ttl_ms);
  auto step = [&]() -> boost::asio::awaitable<void> {
    co_await reap_expired_local_devices(runtime, ttl);
  };
  co_await beat_each_tick(std::move(beat), heartbeat_interval(), std::move(step));
}

}  // namespace orb::runtime
