// The two shapes of a supervised task's main loop, so that when a loop beats, what its
// first tick does and what a stop request silences are decided in one place.
//
// A ticking loop does its work on the ping timer: the first tick is due at once, and
// every tick stores a beat and then runs one step. A pump waits for work from a source
// and races that wait against the ping timer: its first tick is taken at once without a
// beat (the registration or the respawn stored one), and every later tick beats. In both,
// a stop request silences the beats, so the watchdog sees the run stall and, when the task
// has a respawn factory, replaces it; what else the stop holds back is the loop's rule
// below. Nothing here fails: the loops end only as their rules say.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "orb/rt/clock.h"
#include "orb/runtime/watchdog.h"

namespace orb::runtime {

// One piece of work of a ticking loop.
using LoopStep = std::function<boost::asio::awaitable<void>()>;

// Beats at every tick of a `period` timer, the first at once, and runs `step` after each
// beat (an empty step: the loop only beats). While a stop is requested it neither beats
// nor steps, only waits for the next tick. Never ends.
boost::asio::awaitable<void> beat_each_tick(BeatHandle beat, rt::Clock::duration period,
                                            LoopStep step);

// Completes once the source may have work, taking none of it: losing the race to a tick
// must lose nothing.
using PumpWait = std::function<boost::asio::awaitable<void>()>;
// Takes the work the source has now; false once the source has ended.
using PumpTake = std::function<boost::asio::awaitable<bool>()>;

struct PumpRules {
  // While a stop is requested: false keeps taking work (an event loop keeps its tables
  // current until the run is replaced), true takes nothing until the request is cleared.
  bool hold_while_stopped = false;
  // Once the source has ended: false ends the run, true keeps it beating with nothing
  // more to take (a task the watchdog watches but never restarts).
  bool beat_after_end = false;
};

// Races `wait` against ticks of the heartbeat_interval() timer and calls `take` each time
// the wait wins. A tick beats unless a stop is requested, and never takes work.
boost::asio::awaitable<void> pump_beside_ticks(BeatHandle beat, PumpWait wait, PumpTake take,
                                               PumpRules rules);

}  // namespace orb::runtime
