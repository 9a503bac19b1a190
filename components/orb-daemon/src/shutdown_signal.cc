/*
 * Wakes whoever waits for the daemon's shutdown, through one channel shared by the whole process.
 * shutdown_notified suspends on the channel, shutdown_notify posts to it at once, and
 * request_shutdown posts after kShutdownDelay from a detached coroutine. The mutex guards only the
 * pointer to the channel; callers work on their own shared_ptr after it is released.
 */
#include "orb/daemon/shutdown_signal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace orb::daemon {
namespace {

namespace asio = boost::asio;
// A channel of capacity one holds the single pending wake-up; a notification that
// finds it full adds nothing.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::mutex channel_mutex;
std::shared_ptr<WakeChannel> process_channel;

// Only the first call's executor counts: later calls get the channel made then, whatever executor
// they pass.
std::shared_ptr<WakeChannel> channel_for(const asio::any_io_executor& executor) {
  std::lock_guard lock(channel_mutex);
  if (!process_channel) process_channel = std::make_shared<WakeChannel>(executor, 1);
  return process_channel;
}

std::shared_ptr<WakeChannel> existing_channel() {
  std::lock_guard lock(channel_mutex);
  return process_channel;
}

}  // namespace

// Without a channel the call is dropped, not remembered, so a waiter or request_shutdown must have
// come first.
void shutdown_notify() {
  if (auto channel = existing_channel()) channel->try_send(boost::system::error_code{});
}

// One wake-up resumes one waiter. A channel error also ends the wait, since it is stored in
// `error` and not thrown.
asio::awaitable<void> shutdown_notified() {
  auto channel = channel_for(co_await asio::this_coro::executor);
  boost::system::error_code error;
  co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, error));
}

void request_shutdown(const asio::any_io_executor& executor) {
  // Creating the channel now lets the delayed notification be kept even if nobody waits yet.
  channel_for(executor);
  asio::co_spawn(
      executor,
      []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, kShutdownDelay);
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        shutdown_notify();
      },
      asio::detached);
}

}  // namespace orb::daemon
