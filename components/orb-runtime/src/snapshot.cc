// Assembling the state snapshot.
#include "orb/runtime/snapshot.h"

#include "orb/identity/paired_devices.h"
#include "orb/log/log.h"
#include "orb/runtime/device_identity_loading.h"
#include "orb/runtime/device_list.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/health_entries.h"
#include "orb/runtime/module_routing.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/runtime_settings.h"

namespace orb::runtime {
namespace {

// Collects the runtime's state into one snapshot for clients. The builder is a coroutine that
// visits one source after another, holding each lock only while it copies that part, so the parts
// may come from slightly different moments. The device list is fetched before the identity store
// is opened, and the store is then read once to mark the paired devices and to list them. The
// health report gets its failure callbacks from a set of hooks that hold the runtime strongly.
HealthReportHooks health_hooks(const std::shared_ptr<Runtime>& runtime) {
  HealthReportHooks hooks;
  hooks.failure_context = [runtime] { return build_failure_diagnosis(runtime, std::nullopt); };
  hooks.report_failure = [runtime](const proto::FailureRecord& record,
                                   const proto::Diagnosis& diagnosis) {
    report_failure(*runtime, record, diagnosis, std::nullopt);
  };
  hooks.wall_clock_ms = wall_clock_ms;
  return hooks;
}

// Cuts off fractions and stops at zero: 1.9 seconds give 1, and 0.4 seconds give 0, so zero can
// also mean that less than a second is left. Without the first check a past time would turn
// negative and become a huge unsigned number.
std::optional<std::uint64_t> seconds_until(rt::Clock::time_point when, rt::Clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(when - now).count());
}

}  // namespace

boost::asio::awaitable<proto::StateSnapshot> build_state_snapshot(
    std::shared_ptr<Runtime> runtime, const ModuleMap& modules,
    std::shared_ptr<Runtime> module_context) {
  proto::StateSnapshot snapshot;
  // The atomic increment gives concurrent builds different numbers. The number is taken at the
  // start, so a build with a lower one may still finish later.
  snapshot.seq = runtime->snapshot_seq.fetch_add(1);
  snapshot.captured_at_ms = wall_clock_ms();
  // Named first: g++ 12 destroys an aggregate temporary inside a co_await twice.
  auto hooks = health_hooks(runtime);
  snapshot.health = co_await build_health_report(
      *runtime->watchdog, runtime->reported_subsystem_states, std::move(hooks));
  {
    auto status = co_await runtime->signaling_status.read();
    snapshot.connectivity = *status;
  }
  {
    auto mode = co_await runtime->visibility_mode.lock();
    snapshot.visibility = *mode;
  }
  // Without a burst the field keeps its default, which differs from the zero of a burst that has
  // just run out.
  if (const auto burst = runtime->visibility_burst.value()) {
    snapshot.visibility_expires_in_secs = seconds_until(burst->expires_at, runtime->clock->now());
  }
  snapshot.everyone_is_temporary = runtime->with_identity_store(
      [](identity::IdentityStore& store) { return settings_everyone_is_temporary(store); });
  snapshot.device_id = runtime->identity.id;
  {
    auto name = co_await runtime->display_name.read();
    snapshot.display_name = *name;
  }
  {
    auto session = co_await runtime->session.lock();
    if (*session) {
      snapshot.auth = proto::AuthSnapshot{true, (*session)->user_email, (*session)->user_id};
    }
  }
  // Has to be awaited here, because the store callback below is an ordinary function and cannot
  // suspend.
  const auto devices = co_await runtime_device_list(runtime);
  {
    auto pending = co_await runtime->pending_confirmations.read();
    for (const auto& [peer, confirmation] : *pending) {
      snapshot.pending_sas.push_back(proto::IpcPendingSas{peer, confirmation.words});
    }
  }
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    // One read of the paired devices serves both the paired flags and the list: a
    // store query per listed device would cost a file lock round each.
    auto rows = identity::identity_store_list_paired_devices(store);
    if (!rows) {
      log::warn(kRuntimeLogTarget, "failed to check paired-device store; rendering as untrusted",
                {{"error", rows.error().display()}});
    }
    static const std::vector<identity::PairedDevice> kNone;
    // Binds to the rows without copying them. After a failed read it refers to the empty list, so
    // the devices are still rendered, just with no pairing to match against.
    const auto& paired_rows = rows ? *rows : kNone;
    snapshot.devices.reserve(devices.size());
    for (const auto& device : devices) {
      auto rendered = ipc_device_from_record(device);
      rendered.paired = render_paired_flag_in(paired_rows, device.id, device.public_key);
      snapshot.devices.push_back(std::move(rendered));
    }
    if (!rows) {
      log::warn(kRuntimeLogTarget, "failed to load paired devices for snapshot",
                {{"error", rows.error().display()}});
      return;
    }
    for (const auto& row : *rows) {
      // A row that cannot be converted is left out, and the rest of the list is kept.
      if (auto paired = ipc_paired_device_from_row(row)) {
        snapshot.paired_devices.push_back(std::move(*paired));
      }
    }
  });
  snapshot.network_ssid = co_await runtime->wifi_ssid.current();
  if (runtime->discovery) snapshot.announce_failure = runtime->discovery->announce_failure();
  snapshot.modules = co_await collect_module_snapshots(modules, std::move(module_context));
  co_return snapshot;
}

}  // namespace orb::runtime
