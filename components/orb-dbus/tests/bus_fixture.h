// Connections to a private bus daemon on one io_context that the test thread runs
// until the coroutine under test has ended.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>

#include "orb/dbus/bus.h"
#include "orb/rt/test_support.h"
#include "support/private_bus.h"
#include "support/timeouts.h"

namespace orb::dbus::testing {

class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::PrivateBus::start();
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
  }

  std::shared_ptr<Bus> connect() {
    auto bus = Bus::open(context_.get_executor(), daemon_->address());
    EXPECT_TRUE(bus) << bus.error().display();
    return bus ? *bus : nullptr;
  }

  // Runs the io_context until `body` has ended; its exceptions reach the test.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto outcome = rt::testing::start(context_, std::move(body));
    run_until([&] { return outcome->done; });
    if (!outcome->done) throw std::runtime_error("the coroutine did not end in time");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Runs the io_context until `check` holds; false when it does not in good time.
  template <class Check>
  bool run_until(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + test::kProgramExitTimeout;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (context_.stopped()) context_.restart();
      context_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  boost::asio::io_context context_;
  std::unique_ptr<test::PrivateBus> daemon_;
};

}  // namespace orb::dbus::testing
