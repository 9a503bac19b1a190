// Wakes every coroutine waiting on it; waiters re-check their condition. What the
// endpoint's connections and accept queue wait on: one timer that never expires and is
// cancelled to wake everyone, so a wake-up costs no allocation and a waiter that finds
// its condition still false simply waits again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orb::mesh {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  void notify() {
    if (waiting_ > 0) timer_.cancel();
  }
  boost::asio::awaitable<void> wait() {
    namespace asio = boost::asio;
    if (waiting_ == 0) timer_.expires_at(asio::steady_timer::time_point::max());
    ++waiting_;
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    --waiting_;
    // A caller's cancellation (a deadline) ends the wait by throwing.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

 private:
  boost::asio::steady_timer timer_;
  int waiting_ = 0;
};

}  // namespace orb::mesh
