// Spawning the runtime's supervised tasks. A respawn factory holds the runtime weakly
// and each run holds it for as long as it runs, so the watchdog's table never keeps the
// runtime alive by itself; every run ends when the runtime shuts down.
#include "orb/runtime/runtime_tasks.h"

#include "orb/runtime/device_reaper.h"
#include "orb/runtime/discovery_event_loop.h"
#include "orb/runtime/network_watcher.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/supervised_task.h"
#include "orb/runtime/signaling_event_loop.h"
#include "orb/runtime/ble_task.h"

namespace orb::runtime {
namespace {

using RuntimeBody =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Runtime>, BeatHandle)>;

// One run of a supervised task. If the runtime is already gone the run ends quietly; otherwise the
// body owns a strong reference while it runs.
boost::asio::awaitable<void> run_with_runtime(std::weak_ptr<Runtime> weak, RuntimeBody body,
                                              BeatHandle beat) {
  auto runtime = weak.lock();
  if (!runtime) co_return;
  // Copied out first, because the call below also moves runtime into the body. Arguments are
  // evaluated in no fixed order, so reading runtime->shutdown inside the call could meet an empty
  // pointer.
  auto shutdown = runtime->shutdown;
  co_await run_until_cancelled(std::move(shutdown), body(std::move(runtime), std::move(beat)));
}

// Registers a named task with the watchdog. The factory can be called again for a new run, so it
// keeps its captures and hands them out as copies.
void spawn_runtime_supervised(const std::shared_ptr<Runtime>& runtime, std::string name,
                              RuntimeBody body) {
  std::weak_ptr<Runtime> weak = runtime;
  spawn_supervised(*runtime->watchdog, runtime->executor, std::move(name),
                   [weak, body = std::move(body)](BeatHandle beat) {
                     // The body is passed by value and so lives in the coroutine frame,
                     // independent of the factory that started it.
                     return run_with_runtime(weak, body, std::move(beat));
                   });
}

}  // namespace

void spawn_signaling_forwarder(std::shared_ptr<Runtime> runtime,
                               rt::BroadcastSender<proto::IpcEvent> events,
                               rt::BroadcastReceiver<mesh::SignalingEvent> receiver) {
  // Shared so that a respawned run goes on with the same subscription; a receiver moved into the
  // first run would be lost with it.
  auto shared_receiver = std::make_shared<SharedSignalingReceiver>(std::move(receiver));
  spawn_runtime_supervised(
      runtime, "signaling_forwarder",
      [events = std::move(events), shared_receiver = std::move(shared_receiver)](
          std::shared_ptr<Runtime> owner, BeatHandle beat) {
        return signaling_forwarder_run(std::move(owner), events, shared_receiver, std::move(beat));
      });
}

void spawn_discovery_forwarder(const std::shared_ptr<Runtime>& runtime) {
  // Without discovery there are no events to forward, so no task is registered.
  if (!runtime->discovery) return;
  spawn_runtime_supervised(runtime, "discovery_forwarder", discovery_forwarder_run);
}

void spawn_device_reaper(const std::shared_ptr<Runtime>& runtime) {
  spawn_runtime_supervised(runtime, "device_reaper", device_reaper_task);
}

void spawn_network_watcher(const std::shared_ptr<Runtime>& runtime) {
  spawn_runtime_supervised(runtime, "network", [](std::shared_ptr<Runtime> owner, BeatHandle beat) {
    return network_watch_task(std::move(owner), std::move(beat));
  });
}

// Registered whatever the Bluetooth setting says; ble_discovery_enabled is not looked at here.
void spawn_ble_task(const std::shared_ptr<Runtime>& runtime) {
  spawn_runtime_supervised(runtime, "ble", ble_loop);
}

}  // namespace orb::runtime
