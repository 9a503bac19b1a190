// One watch of a reader's waits for a whole phase of a transfer, in place of a time
// limit raced against every read: a race per read starts and cancels its members on
// each chunk, and each cancelled member unwinds as an exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/concurrent_wait.h"

namespace orb::share {

// What the reader waits on now: since when, and what it reads (for the stall's text).
// No `since` while it is not waiting on the peer (handing a chunk on, say).
struct ReadWait {
  std::optional<rt::Clock::time_point> since;
  std::string_view label;
};

// Gives true once the reader has waited on one read for `limit`, false once cancelled
// (without throwing: the watch nearly always loses). One sleep covers many reads: it
// wakes at the earliest moment the read awaited then could have stalled and looks
// again.
boost::asio::awaitable<bool> read_stall_watch(rt::Clock& clock, const ReadWait& wait,
                                              rt::Clock::duration limit);

// How a watched phase ended when its reads did not end it themselves.
enum class ReadWatchEnd { Cancelled, Superseded, Stalled };

// `reads`, which keeps `wait` up to date, against the cancel token, the takeover token
// (looked at in that order, before anything starts too) and the stall limit.
template <class T>
boost::asio::awaitable<tl::expected<T, ReadWatchEnd>> watch_reads(
    rt::CancelToken cancel, rt::CancelToken superseded, rt::Clock& clock, const ReadWait& wait,
    rt::Clock::duration limit, boost::asio::awaitable<T> reads) {
  if (cancel.is_cancelled()) co_return tl::unexpected(ReadWatchEnd::Cancelled);
  if (superseded.is_cancelled()) co_return tl::unexpected(ReadWatchEnd::Superseded);
  auto watched = co_await rt::run_watched(std::move(reads), cancel.set_or_abandoned(),
                                          superseded.set_or_abandoned(),
                                          read_stall_watch(clock, wait, limit));
  if (watched) co_return std::move(*watched);
  switch (watched.error()) {
    case 0:
      co_return tl::unexpected(ReadWatchEnd::Cancelled);
    case 1:
      co_return tl::unexpected(ReadWatchEnd::Superseded);
    default:
      co_return tl::unexpected(ReadWatchEnd::Stalled);
  }
}

}  // namespace orb::share
