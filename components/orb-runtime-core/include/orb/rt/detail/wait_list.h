// The one way a primitive of this library suspends a coroutine: a waiter goes into the
// primitive's list under the primitive's own lock, and whoever changes the state takes
// it out and resumes it by posting to the waiter's own executor (its strand), never by
// running it on the caller's thread. A waiter whose task is cancelled leaves the list
// on that task's strand and resumes with operation_aborted, which unwinds the coroutine
// from the point where it waited. While a waiter is queued its executor counts the wait
// as outstanding work, as any Asio operation does.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orb::rt::detail {

namespace asio = boost::asio;

struct Waiter {
  asio::any_completion_handler<void(boost::system::error_code)> wake;
  asio::any_io_executor executor;  // tracks outstanding work while the waiter is queued
};

// Wake-ups collected under a primitive's lock and posted when the batch goes out of
// scope. Declare it before the lock guard so the posting happens after the unlock.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch();

  void add(Waiter waiter, boost::system::error_code error = {});

 private:
  std::vector<std::pair<Waiter, boost::system::error_code>> pending_;
};

// Waiters in arrival order, each with a tag the primitive gives meaning to (the lock
// mode, a deadline). Guarded by the owning primitive's mutex.
class WaitList {
 public:
  std::uint64_t reserve_id() { return next_id_++; }
  void insert(std::uint64_t id, std::int64_t tag, Waiter waiter);
  std::optional<Waiter> take(std::uint64_t id);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::optional<std::int64_t> front_tag() const;
  std::optional<std::int64_t> min_tag() const;

  void take_front(WakeBatch& batch);
  void take_all(WakeBatch& batch);
  // Every waiter, to resume with operation_aborted: for a primitive whose state goes
  // away while tasks still wait on it, so that they unwind instead of vanishing.
  void abort_all(WakeBatch& batch);
  void take_tagged_at_most(std::int64_t limit, WakeBatch& batch);

 private:
  struct Entry {
    std::int64_t tag;
    Waiter waiter;
  };
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Where a wait happens. `owner` is the shared state that holds `mutex` and `list`; a
// cancellation that arrives after the state is gone does nothing. `on_cancel` runs
// under `mutex` after a cancelled waiter has left the list, for primitives whose other
// waiters may now go ahead.
//
// WaitSite has a constructor on purpose: g++ 12 destroys an aggregate temporary twice
// when it is an argument inside a co_await expression, and sites are built exactly
// there.
struct WaitSite {
  WaitSite(std::weak_ptr<void> owner, std::mutex* mutex, WaitList* list,
           std::function<void(WakeBatch&)> on_cancel = {})
      : owner(std::move(owner)), mutex(mutex), list(list), on_cancel(std::move(on_cancel)) {}

  std::weak_ptr<void> owner;
  std::mutex* mutex;
  WaitList* list;
  std::function<void(WakeBatch&)> on_cancel;
};

// Suspends until a waker takes this waiter from the list, unless `ready_now`, evaluated
// under the site's mutex, says there is nothing to wait for. Cancellation makes the
// co_await throw operation_aborted, which ends the calling task at this point.
asio::awaitable<void> wait_on(WaitSite site, std::int64_t tag, std::function<bool()> ready_now);

// The same wait, for a waiter that expects to be cancelled as often as woken: it gives
// true once woken and false once cancelled or aborted, and throws nothing.
asio::awaitable<bool> wait_on_or_cancelled(WaitSite site, std::int64_t tag,
                                           std::function<bool()> ready_now);

}  // namespace orb::rt::detail
