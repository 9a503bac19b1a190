// The idle body of the Bluetooth task.
#include "orb/runtime/task_standins.h"

#include "orb/runtime/runtime.h"
#include "orb/runtime/supervised_loop.h"

namespace orb::runtime {

// Keeps the Bluetooth task's beat going without any Bluetooth work: ble_loop sets the status
// "unavailable" once, then passes its handle to beat_and_idle, which only beats.
boost::asio::awaitable<void> beat_and_idle(BeatHandle beat) {
  co_await beat_each_tick(std::move(beat), heartbeat_interval(), {});
}

boost::asio::awaitable<void> ble_loop(std::shared_ptr<Runtime>, BeatHandle beat) {
  heartbeat_set_status(beat, "unavailable");
  co_await beat_and_idle(std::move(beat));
}

}  // namespace orb::runtime
