// The token's flag is atomic so that is_cancelled stays cheap in loops; the list of
// waiters and the flag change together under the mutex so no waiter misses the wake.
#include "orb/rt/cancel_token.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

struct CancelToken::State {
  // Once the last copy is gone the flag can never be set: every waiter resumes with
  // operation_aborted, so its task ends and whoever joins it is told.
  ~State() {
    detail::WakeBatch wakes;
    std::lock_guard lock(mutex);
    waiters.abort_all(wakes);
  }

  std::mutex mutex;
  detail::WaitList waiters;
  std::atomic<bool> cancelled{false};
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  detail::WakeBatch wakes;
  std::lock_guard lock(state_->mutex);
  state_->cancelled.store(true, std::memory_order_release);
  state_->waiters.take_all(wakes);
}

bool CancelToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> CancelToken::cancelled() const {
  if (is_cancelled()) co_return;
  // No reference of our own while waiting: when every copy of the token is gone, the
  // flag can never be set, and dropping the state then aborts the wait.
  State* state = state_.get();
  co_await detail::wait_on({state_, &state->mutex, &state->waiters}, 0,
                           [state] { return state->cancelled.load(std::memory_order_relaxed); });
}

boost::asio::awaitable<bool> CancelToken::set_or_abandoned() const {
  if (is_cancelled()) co_return true;
  State* state = state_.get();
  detail::WaitSite site(state_, &state->mutex, &state->waiters);
  const bool woken = co_await detail::wait_on_or_cancelled(
      std::move(site), 0, [state] { return state->cancelled.load(std::memory_order_relaxed); });
  co_return woken;
}

}  // namespace orb::rt
