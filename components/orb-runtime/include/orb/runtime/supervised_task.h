// Starting a long-running task under the watchdog in one step: the task is spawned and
// registered together with a respawn factory, so the watchdog can abort a run that
// stopped beating and start a fresh one. Registering a name again is how a task is
// replaced: the earlier run is aborted and the respawn counters start from zero.
//
// A task body is built from a BeatHandle by a callable that owns the body's inputs
// (a runtime reference, a channel end). Each run keeps its own reference to that
// callable, so a body may be a coroutine lambda that uses its captures: they stay alive
// for as long as any run does, even after the entry was replaced or the watchdog
// dropped. Whether the inputs keep the runtime alive (a strong reference) or not (a
// weak one the body locks) is the caller's choice.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "orb/runtime/watchdog.h"

namespace orb::runtime {

// Builds one run of a supervised task; called for the first run and at every respawn.
using SupervisedBody = std::function<boost::asio::awaitable<void>(BeatHandle)>;

// The watchdog's respawn factory for `body`: each call spawns a fresh run on a new
// strand of `executor` and returns its handle.
Watchdog::RespawnFactory supervised_respawn_factory(boost::asio::any_io_executor executor,
                                                    SupervisedBody body);

// Spawns the first run of `body` and registers it under `name` with the watchdog's stall
// threshold and the factory above, aborting the run of an earlier entry of that name.
// Cannot fail.
// The returned handle shares the entry's cells (most callers drop it; a caller that
// winds the task down sets its stop flag).
BeatHandle spawn_supervised(Watchdog& watchdog, const boost::asio::any_io_executor& executor,
                            std::string name, SupervisedBody body);

}  // namespace orb::runtime
