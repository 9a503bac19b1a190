// One watch of a reader's waits for a whole phase of a transfer, in place of a time
// limit raced against every read: a race per read starts and cancels its members on
// each chunk, and each cancelled member unwinds as an exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "orb/rt/clock.h"

namespace orb::share {

// What the reader waits on now: since when, and what it reads (for the stall's text).
// No `since` while it is not waiting on the peer (handing a chunk on, say).
struct ReadWait {
  std::optional<rt::Clock::time_point> since;
  std::string_view label;
};

// Ends once the reader has waited on one read for `limit`. One sleep covers many
// reads: it wakes at the earliest moment the read awaited then could have stalled and
// looks again.
boost::asio::awaitable<void> read_stall_watch(rt::Clock& clock, const ReadWait& wait,
                                              rt::Clock::duration limit);

}  // namespace orb::share
