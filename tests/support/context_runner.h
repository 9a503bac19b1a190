// Running an io_context from the test thread while other threads (a bus daemon, a fake
// service) answer: until a coroutine ends, until a condition holds, or for a short
// while to let what is ready settle. The limits are real time and generous: they only
// end a test that would otherwise hang.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "orb/rt/test_support.h"
#include "support/timeouts.h"

namespace orb::test {

class ContextRunner {
 public:
  explicit ContextRunner(boost::asio::io_context& context) : context_(context) {}

  // Runs until `check` holds; false when it does not in good time.
  bool run_until(const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + kProgramExitTimeout;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (context_.stopped()) context_.restart();
      context_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Runs until `body` has ended; its exceptions reach the test.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto outcome = rt::testing::start(context_, std::move(body));
    if (!run_until([&] { return outcome->done; })) throw std::runtime_error("the coroutine did not end in time");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Runs for a short while, so that replies already on their way are handled.
  void settle() {
    for (int round = 0; round < 20; ++round) {
      context_.restart();
      context_.run_for(std::chrono::milliseconds(10));
    }
  }

 private:
  boost::asio::io_context& context_;
};

}  // namespace orb::test
