#include "orb/share/transfer/read_stall.h"

namespace orb::share {

boost::asio::awaitable<void> read_stall_watch(rt::Clock& clock, const ReadWait& wait,
                                              rt::Clock::duration limit) {
  for (;;) {
    const auto now = clock.now();
    const auto due = wait.since ? *wait.since + limit : now + limit;
    if (wait.since && now >= due) co_return;
    co_await clock.sleep_until(due);
  }
}

}  // namespace orb::share
