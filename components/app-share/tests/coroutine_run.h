// Running a coroutine to its end in a test: on an io_context of its own, or on the
// test's context when the test goes on to drive the same streams and clocks.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "orb/rt/test_support.h"

namespace orb::share::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(body), boost::asio::use_future);
  context.run();
  return result.get();
}

// Starts `body` on `context` and runs what is ready; for bodies that finish without
// waiting for time to pass or for more bytes.
template <class T>
T run_now(boost::asio::io_context& context, boost::asio::awaitable<T> body) {
  auto outcome = rt::testing::start(context, std::move(body));
  rt::testing::settle(context);
  EXPECT_TRUE(outcome->done);
  return std::move(outcome->value.value());
}

}  // namespace orb::share::testing
