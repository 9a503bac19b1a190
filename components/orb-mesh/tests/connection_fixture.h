// Helpers of the connection tests: coroutines run to their end on a context of the
// test's own, socket addresses from text, and bounded waits for a condition that
// another thread brings about.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "orb/mesh/net/socket_address.h"
#include "support/timeouts.h"

namespace orb::mesh::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline SocketAddress socket_address(std::string_view address, std::uint16_t port) {
  return SocketAddress{asio::ip::make_address(address), port, 0};
}

// The body's value as an optional, so that results without a default value pass
// through co_spawn's completion.
template <class T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

// Polls `context` until `body` has ended; none when it is still waiting on something
// after the test helpers' usual bound. What the body threw is rethrown.
template <class T>
std::optional<T> run_to_end(asio::io_context& context, asio::awaitable<T> body) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(context, optional_result(std::move(body)),
                 [&](std::exception_ptr thrown, std::optional<T> value) {
                   error = thrown;
                   result = std::move(value);
                   done = true;
                 });
  const auto give_up = std::chrono::steady_clock::now() + test::kDefaultTimeout;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    context.restart();
    if (context.poll() == 0) std::this_thread::sleep_for(1ms);
  }
  if (error) std::rethrow_exception(error);
  return result;
}

// Whether `condition` came true within the test helpers' usual bound.
inline bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + test::kDefaultTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace orb::mesh::testing
