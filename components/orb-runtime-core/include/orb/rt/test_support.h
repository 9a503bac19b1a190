// Running coroutines to a known point in tests: start one on an io_context and record
// how it ended, and run every handler that is ready without waiting for time to pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace orb::rt::testing {

namespace asio = boost::asio;

template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct Outcome<void> {
  bool done = false;
  std::exception_ptr error;
};

template <class T>
std::shared_ptr<Outcome<T>> start(asio::io_context& context, asio::awaitable<T> body) {
  auto outcome = std::make_shared<Outcome<T>>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(context, std::move(body), [outcome](std::exception_ptr error) {
      outcome->done = true;
      outcome->error = error;
    });
  } else {
    asio::co_spawn(context, std::move(body), [outcome](std::exception_ptr error, T value) {
      outcome->done = true;
      outcome->error = error;
      if (!error) outcome->value.emplace(std::move(value));
    });
  }
  return outcome;
}

// Runs handlers until none is ready.
inline void settle(asio::io_context& context) {
  context.restart();
  context.poll();
}

}  // namespace orb::rt::testing
