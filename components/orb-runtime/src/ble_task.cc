#include "orb/runtime/ble_task.h"

#include "orb/log/log.h"
#include "orb/mesh/discovery/ble/ble_backend.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/periodic_timer.h"
#include "orb/runtime/discovery_event_loop.h"
#include "orb/runtime/runtime.h"

namespace orb::runtime {

namespace asio = boost::asio;

namespace {

enum class StopReason { BackendEnded, DiscoveryOff, AdvertiseChanged };

// The waits below take their receiver by pointer and copy it when they first run:
// given a receiver by value, g++ 12 built a frame whose first resume read the copy at
// the wrong place, and the task hung on a bogus mutex. Each `source` outlives its wait.

// Completes once the discovery flag reads false, read now and after each change.
asio::awaitable<void> until_discovery_off(const rt::WatchReceiver<bool>* source) {
  rt::WatchReceiver<bool> enabled = *source;
  for (;;) {
    if (!enabled.value()) co_return;
    auto next = enabled.changed();
    if (!co_await std::move(next)) co_return;
  }
}

// Completes at the next publish of `flag`, even of the same value.
asio::awaitable<void> next_publish(const rt::WatchReceiver<bool>* source) {
  rt::WatchReceiver<bool> flag = *source;
  auto next = flag.changed();
  (void)co_await std::move(next);
}

// The backend's stop of its own accord.
asio::awaitable<void> scan_stopped(std::shared_ptr<const mesh::ble::BleBackend> backend) {
  co_await mesh::ble::ble_wait_stopped(*backend);
}

asio::awaitable<tl::expected<mesh::ble::BleBackend, mesh::DiscoveryError>> start_backend(
    const std::shared_ptr<Runtime>& runtime, bool advertise) {
  auto platform = runtime->ble_platform();
  if (!platform) co_return tl::unexpected(platform.error());
  mesh::ble::BleStartOptions options;
  options.identity.device_id = runtime->identity.id;
  {
    auto name = co_await runtime->display_name.read();
    options.identity.display_name = *name;
  }
  const auto key = runtime->identity.public_key();
  options.identity.public_key.assign(key.begin(), key.end());
  options.identity.quic = runtime->quic_on_transfer_port;
  options.advertise = advertise;
  options.peer_timeout = runtime->ble_peer_timeout;
  options.executor = runtime->executor;
  options.clock = runtime->clock;
  options.platform = std::move(*platform);
  auto starting = mesh::ble::ble_start(std::move(options));
  co_return co_await std::move(starting);
}

}  // namespace

asio::awaitable<void> ble_loop(std::shared_ptr<Runtime> runtime, BeatHandle beat) {
  auto enabled = runtime->ble_discovery_enabled.subscribe();
  auto visible = runtime->visible_to_everyone.subscribe();
  rt::PeriodicTimer timer(runtime->clock, heartbeat_interval());
  co_await timer.tick();  // the first tick is at once and does not beat

  for (;;) {
    if (!enabled.value()) {
      heartbeat_set_status(beat, "unavailable");
      auto woke = co_await rt::select_fair(enabled.changed(), timer.tick());
      if (woke.index() == 1) watchdog_beat_at(beat);
      continue;
    }

    auto starting = start_backend(runtime, visible.value());
    auto started = co_await std::move(starting);
    if (!started) {
      log::debug(kRuntimeLogTarget, "BLE unavailable; retrying calmly", {{"error", started.error().display()}});
      heartbeat_set_status(beat, "unavailable");
      const auto pause_end = runtime->clock->now() + kBleRetryPause;
      for (;;) {
        auto woke = co_await rt::select_fair(enabled.changed(), runtime->clock->sleep_until(pause_end), timer.tick());
        if (woke.index() != 2) break;
        watchdog_beat_at(beat);
      }
      continue;
    }

    heartbeat_set_status(beat, std::nullopt);
    auto backend = std::make_shared<mesh::ble::BleBackend>(std::move(*started));
    auto handle_events = discovery_event_loop(runtime, backend->subscribe(), beat, DiscoveryMechanism::Ble);
    auto discovery_off = until_discovery_off(&enabled);
    auto republished = next_publish(&visible);
    auto stopped = scan_stopped(backend);
    auto ended = co_await rt::select_fair(std::move(handle_events), std::move(discovery_off),
                                          std::move(republished), std::move(stopped));
    const StopReason reason = ended.index() == 1   ? StopReason::DiscoveryOff
                              : ended.index() == 2 ? StopReason::AdvertiseChanged
                                                   : StopReason::BackendEnded;
    // The pause after a scan that stopped by itself counts from the stop, not from the
    // end of the release.
    const auto restart_at = runtime->clock->now() + kBleRestartPause;
    auto stopping = mesh::ble::ble_stop(std::move(*backend));
    co_await std::move(stopping);
    backend.reset();
    // The copy saw the publish; this receiver marks it seen too.
    if (reason == StopReason::AdvertiseChanged) (void)co_await visible.changed();
    if (reason == StopReason::BackendEnded) {
      // Not beating: far shorter than the stall threshold.
      (void)co_await rt::select_fair(enabled.changed(), visible.changed(),
                                     runtime->clock->sleep_until(restart_at));
    }
  }
}

}  // namespace orb::runtime
