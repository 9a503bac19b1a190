// The idle body of the Bluetooth task.
#include "orb/runtime/task_standins.h"

#include "orb/runtime/runtime.h"

namespace orb::runtime {

boost::asio::awaitable<void> beat_and_idle(BeatHandle beat) {
  PeriodicTimer timer(beat.clock(), heartbeat_interval());
  for (;;) {
    co_await timer.tick();
    if (beat.stop_requested()) continue;
    watchdog_beat_at(beat);
  }
}

boost::asio::awaitable<void> ble_loop(std::shared_ptr<Runtime>, BeatHandle beat) {
  heartbeat_set_status(beat, "unavailable");
  co_await beat_and_idle(std::move(beat));
}

}  // namespace orb::runtime
