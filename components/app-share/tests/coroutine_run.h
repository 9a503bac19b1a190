// Running a coroutine to its end in a test, on an io_context of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace orb::share::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(body), boost::asio::use_future);
  context.run();
  return result.get();
}

}  // namespace orb::share::testing
