/*
 * Completes with true once a read has waited for `limit`, or with false when the sleep is
 * cancelled. `wait.since` is read again after each sleep, so a wait that began later gets its full
 * time.
 */
#include "orb/share/transfer/read_stall.h"

namespace orb::share {

boost::asio::awaitable<bool> read_stall_watch(rt::Clock& clock, const ReadWait& wait,
                                              rt::Clock::duration limit) {
  for (;;) {
    const auto now = clock.now();
    const auto due = wait.since ? *wait.since + limit : now + limit;
    if (wait.since && now >= due) co_return true;
    if (!co_await clock.sleep_until_or_cancelled(due)) co_return false;
  }
}

}  // namespace orb::share
