// Single-flight: callers that ask for the same work while it is already running join
// that run and share its result instead of starting another (concurrent gathers share
// one gather in flight). The work runs as a task of its own, so a caller that is
// aborted only stops waiting; the others still get the result. Once a run has ended the
// next caller starts a fresh one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "orb/rt/task_handle.h"

namespace orb::rt {

template <class T>
class SingleFlight {
 public:
  // Runs start on new strands of `executor`.
  explicit SingleFlight(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Joins the run in flight, or starts `start()` (a callable returning awaitable<T>)
  // as a new one; `start` is not called when a run is joined. Taken by value: the
  // call happens when the returned awaitable first runs. (With g++ 12, name a lambda
  // that captures by value before the co_await instead of writing it inside.)
  template <class Start>
  boost::asio::awaitable<tl::expected<T, TaskError>> run(Start start) {
    std::optional<TaskHandle<T>> flight;
    {
      std::lock_guard lock(mutex_);
      if (!current_ || current_->is_finished())
        current_ = spawn(executor_, deferred(std::move(start)));
      flight = current_;
    }
    co_return co_await flight->join();
  }

  bool in_flight() const {
    std::lock_guard lock(mutex_);
    return current_ && !current_->is_finished();
  }

 private:
  // spawn may run a body before it returns, here under the lock, and both `start` and
  // the body may ask in_flight(): the body therefore begins by handing itself back to
  // its strand, and `start` is called only once it runs from there.
  template <class Start>
  static boost::asio::awaitable<T> deferred(Start start) {
    // The executor is named before the post: g++ 12 can destroy a temporary made inside
    // a co_await expression twice, and a strand's executor freed twice aborts the process.
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
      co_await start();
    } else {
      co_return co_await start();
    }
  }

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::optional<TaskHandle<T>> current_;
};

}  // namespace orb::rt
