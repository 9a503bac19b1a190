// An io_context run by a thread of its own inside a network namespace, for tests whose
// coroutines open sockets on a test-LAN device. The thread enters the namespace before
// it runs anything, so every socket a handler of this context creates is the device's;
// sockets made on the test's own thread stay in the test's namespace (use in_device()
// for those).
//
// spawn() starts a coroutine on the context and hands back a future of its result;
// run() also waits for it, for at most a bounded time, and rethrows what the coroutine
// threw. The destructor stops the context and joins the thread; coroutines still
// suspended then are destroyed without resuming.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <type_traits>

#include "support/timeouts.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::test {

// Moves the calling thread into the network namespace bound at `netns_path`; the error
// names the step that failed and the system's reason.
tl::expected<void, std::string> enter_network_namespace(const std::filesystem::path& netns_path);

// A pool of `threads` threads, each inside that namespace before it runs a job, for code
// under test that does its blocking network work on a pool (the account client).
tl::expected<std::shared_ptr<boost::asio::thread_pool>, std::string> thread_pool_in_namespace(
    const std::filesystem::path& netns_path, std::size_t threads = 1);

class NamespaceIoThread {
 public:
  // A thread in the namespace bound at `netns_path` (TestLan::netns_path(i)), running
  // its context; the error names the step that failed and the system's reason.
  static tl::expected<std::unique_ptr<NamespaceIoThread>, std::string> start(
      const std::filesystem::path& netns_path);

  NamespaceIoThread(const NamespaceIoThread&) = delete;
  NamespaceIoThread& operator=(const NamespaceIoThread&) = delete;
  ~NamespaceIoThread();

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> body) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(context_, deliver(std::move(body), std::move(promise)),
                          boost::asio::detached);
    return future;
  }

  // The coroutine's result; std::runtime_error when it has not ended within `timeout`.
  template <class T>
  T run(boost::asio::awaitable<T> body, std::chrono::milliseconds timeout = kDefaultTimeout) {
    auto result = spawn(std::move(body));
    if (result.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("a coroutine on the namespace's io thread did not end in time");
    }
    return result.get();
  }

 private:
  NamespaceIoThread() = default;

  // A coroutine destroyed before it ends leaves a broken promise behind.
  template <class T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> body,
                                              std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        promise->set_value();
      } else {
        T value = co_await std::move(body);
        promise->set_value(std::move(value));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      context_.get_executor()};
  std::thread thread_;
};

}  // namespace orb::test
