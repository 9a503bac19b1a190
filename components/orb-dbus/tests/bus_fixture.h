// Connections to a private bus daemon on one io_context that the test thread runs
// until the coroutine under test has ended.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "orb/dbus/bus.h"
#include "orb/rt/test_support.h"
#include "support/context_runner.h"
#include "support/private_bus.h"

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

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return runner_.run(std::move(body));
  }
  bool run_until(const std::function<bool()>& check) { return runner_.run_until(check); }

  boost::asio::io_context context_;
  test::ContextRunner runner_{context_};
  std::unique_ptr<test::PrivateBus> daemon_;
};

}  // namespace orb::dbus::testing
