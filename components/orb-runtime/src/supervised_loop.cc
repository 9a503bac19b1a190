#include "orb/runtime/supervised_loop.h"

#include <utility>

#include "orb/rt/concurrent_wait.h"

namespace orb::runtime {

boost::asio::awaitable<void> beat_each_tick(BeatHandle beat, rt::Clock::duration period,
                                            LoopStep step) {
  rt::PeriodicTimer timer(beat.clock(), period);
  for (;;) {
    co_await timer.tick();
    if (beat.stop_requested()) continue;
    watchdog_beat_at(beat);
    if (step) co_await step();
  }
}

boost::asio::awaitable<void> pump_beside_ticks(BeatHandle beat, PumpWait wait, PumpTake take,
                                               PumpRules rules) {
  rt::PeriodicTimer timer(beat.clock(), heartbeat_interval());
  co_await timer.tick();  // the first tick is due at once and carries no beat
  bool source_open = true;
  for (;;) {
    if (!source_open || (rules.hold_while_stopped && beat.stop_requested())) {
      co_await timer.tick();
      if (!beat.stop_requested()) watchdog_beat_at(beat);
      continue;
    }
    // Only readiness races the tick, so the branch that loses takes nothing with it.
    auto woken = co_await rt::select_fair(wait(), timer.tick());
    if (woken.index() == 1) {
      if (!beat.stop_requested()) watchdog_beat_at(beat);
      continue;
    }
    source_open = co_await take();
    if (!source_open && !rules.beat_after_end) co_return;
  }
}

}  // namespace orb::runtime
