// Offloading blocking work (database calls, file system walks, waiting for a pipe
// instance) to a thread pool so that it never stalls the async workers. The calling
// task resumes on its own executor with the function's result. A task aborted while it
// waits ends at once; the function itself cannot be interrupted, runs to its end on the
// pool and its result is dropped. A function that throws, or a pool that is stopped
// before the function ran, gives a BlockingError instead of a result.
//
// With g++ 12, never write a lambda that captures by value inside the co_await
// expression itself: the compiler destroys such a temporary twice. Name it first:
//   auto load = [store] { return store->read_all(); };
//   auto rows = co_await run_blocking(pool, std::move(load));
//
// A job that itself returns tl::expected<T, E> can be given a third argument that turns
// the pool's failure into an E; the caller then gets one tl::expected<T, E> and unwraps
// it once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "orb/rt/detail/exception_text.h"
#include "orb/rt/detail/wait_list.h"

namespace orb::rt {

struct BlockingError {
  enum class Kind { Threw, PoolStopped };
  Kind kind;
  std::string detail;  // Threw: what the function threw

  // "blocking task failed: {detail}", "blocking pool stopped before the task ran".
  std::string display() const;
  bool operator==(const BlockingError&) const = default;
};

namespace detail {

template <class R>
struct BlockingState {
  std::mutex mutex;
  WaitList waiters;
  std::optional<tl::expected<R, BlockingError>> result;

  void deliver(tl::expected<R, BlockingError> outcome) {
    WakeBatch wakes;
    std::lock_guard lock(mutex);
    result = std::move(outcome);
    waiters.take_all(wakes);
  }
};

// The job posted to the pool. Destroyed without having run, it reports PoolStopped so
// that the waiting task does not wait forever. The function, and whatever it holds, is
// destroyed before its result is delivered, so the waiting task resumes with those
// resources already let go of (buffers back in their pool, files closed).
template <class R, class F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<BlockingState<R>> state, F function)
      : state_(std::move(state)), function_(std::in_place, std::move(function)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (state_) {
      function_.reset();
      state_->deliver(tl::unexpected(BlockingError{BlockingError::Kind::PoolStopped, {}}));
    }
  }

  void operator()() {
    auto state = std::move(state_);
    std::optional<tl::expected<R, BlockingError>> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        (*function_)();
        outcome.emplace();
      } else {
        outcome.emplace((*function_)());
      }
    } catch (...) {
      outcome.emplace(tl::unexpected(
          BlockingError{BlockingError::Kind::Threw, exception_text(std::current_exception())}));
    }
    function_.reset();
    state->deliver(std::move(*outcome));
  }

 private:
  std::shared_ptr<BlockingState<R>> state_;
  std::optional<F> function_;
};

}  // namespace detail

template <class F>
boost::asio::awaitable<tl::expected<std::invoke_result_t<F&>, BlockingError>> run_blocking(
    boost::asio::thread_pool& pool, F function) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::BlockingState<R>>();
  boost::asio::post(pool, detail::BlockingJob<R, F>(state, std::move(function)));
  co_await detail::wait_on({state, &state->mutex, &state->waiters}, 0,
                           [&state] { return state->result.has_value(); });
  std::lock_guard lock(state->mutex);
  co_return std::move(*state->result);
}

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<tl::expected<T, E>> : std::true_type {};

}  // namespace detail

// The job's own tl::expected<T, E>, or `on_failure(error)` as its E when the job threw or
// never ran.
template <class F, class OnFailure>
  requires detail::IsExpected<std::invoke_result_t<F&>>::value &&
           std::is_invocable_r_v<typename std::invoke_result_t<F&>::error_type, OnFailure&,
                                 const BlockingError&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool,
                                                               F function, OnFailure on_failure) {
  auto outcome = co_await run_blocking(pool, std::move(function));
  if (!outcome) co_return tl::unexpected(on_failure(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace orb::rt
