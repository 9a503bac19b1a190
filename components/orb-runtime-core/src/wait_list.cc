// Queuing, waking and cancelling the waiters of every primitive in this library. The
// subtle part is the race between a wake-up and a cancellation: whichever takes the
// waiter out of the list under the primitive's lock decides how it resumes, so a waiter
// that was already granted something (a lock, a message) is resumed normally and drops
// it on its own way out.
#include "orb/rt/detail/wait_list.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orb::rt::detail {

WakeBatch::~WakeBatch() {
  for (auto& [waiter, error] : pending_) {
    asio::post(waiter.executor, [wake = std::move(waiter.wake), error = error]() mutable {
      std::move(wake)(error);
    });
  }
}

void WakeBatch::add(Waiter waiter, boost::system::error_code error) {
  pending_.emplace_back(std::move(waiter), error);
}

void WaitList::insert(std::uint64_t id, std::int64_t tag, Waiter waiter) {
  entries_.emplace(id, Entry{tag, std::move(waiter)});
}

std::optional<Waiter> WaitList::take(std::uint64_t id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  Waiter waiter = std::move(found->second.waiter);
  entries_.erase(found);
  return waiter;
}

std::optional<std::int64_t> WaitList::front_tag() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->second.tag;
}

std::optional<std::int64_t> WaitList::min_tag() const {
  std::optional<std::int64_t> lowest;
  for (const auto& [id, entry] : entries_) {
    if (!lowest || entry.tag < *lowest) lowest = entry.tag;
  }
  return lowest;
}

void WaitList::take_front(WakeBatch& batch) {
  if (entries_.empty()) return;
  batch.add(std::move(entries_.begin()->second.waiter));
  entries_.erase(entries_.begin());
}

void WaitList::take_all(WakeBatch& batch) {
  for (auto& [id, entry] : entries_)
    batch.add(std::move(entry.waiter));
  entries_.clear();
}

void WaitList::abort_all(WakeBatch& batch) {
  for (auto& [id, entry] : entries_)
    batch.add(std::move(entry.waiter), asio::error::operation_aborted);
  entries_.clear();
}

void WaitList::take_tagged_at_most(std::int64_t limit, WakeBatch& batch) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.tag <= limit) {
      batch.add(std::move(it->second.waiter));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// Installed in the waiting task's cancellation slot; runs on that task's strand.
struct CancelWaiter {
  std::weak_ptr<void> owner;
  std::mutex* mutex;
  WaitList* list;
  std::uint64_t id;
  std::function<void(WakeBatch&)> on_cancel;

  void operator()(asio::cancellation_type_t) const {
    const auto alive = owner.lock();
    if (!alive) return;
    WakeBatch wakes;
    std::lock_guard lock(*mutex);
    auto waiter = list->take(id);
    if (!waiter) return;  // already woken: it resumes normally
    wakes.add(std::move(*waiter), asio::error::operation_aborted);
    if (on_cancel) on_cancel(wakes);
  }
};

// Puts a waiter for `handler` into the site's list, or wakes it at once when
// `ready_now` holds.
template <class Handler>
void start_wait(const WaitSite& site, std::int64_t tag, const std::function<bool()>& ready_now,
                Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
  Waiter waiter{std::move(handler), std::move(executor)};
  WakeBatch wakes;
  std::lock_guard lock(*site.mutex);
  if (ready_now()) {
    wakes.add(std::move(waiter));
    return;
  }
  const auto id = site.list->reserve_id();
  // Before the insert: once in the list another thread may wake the waiter, and
  // the slot belongs to the waiting task alone.
  if (slot.is_connected()) {
    slot.assign(CancelWaiter{site.owner, site.mutex, site.list, id, site.on_cancel});
  }
  site.list->insert(id, tag, std::move(waiter));
}

}  // namespace

asio::awaitable<void> wait_on(WaitSite site, std::int64_t tag, std::function<bool()> ready_now) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) { start_wait(site, tag, ready_now, std::move(handler)); },
      asio::use_awaitable);
}

asio::awaitable<bool> wait_on_or_cancelled(WaitSite site, std::int64_t tag,
                                           std::function<bool()> ready_now) {
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [error] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [&](auto handler) { start_wait(site, tag, ready_now, std::move(handler)); }, token);
  co_return !error;
}

}  // namespace orb::rt::detail
