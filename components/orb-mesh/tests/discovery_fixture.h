// The discovery service over a stand-in responder, on an io_context of the test's own
// with a manual clock: coroutines run by polling, minutes pass by advancing the clock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/discovery/discovery_service.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "support/fake_mdns_responder.h"

namespace orb::mesh::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline identity::DeviceIdentity test_identity(std::uint8_t seed, std::string name) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  proto::Uuid id{};
  id.bytes.fill(seed);
  return identity::DeviceIdentity{id, std::move(name),
                                  identity::DeviceSigningKey::from_secret(secret), 0};
}

class DiscoveryFixture : public ::testing::Test {
 protected:
  DiscoveryOptions options() {
    DiscoveryOptions options;
    options.executor = context.get_executor();
    options.clock = clock;
    options.blocking_pool = pool;
    auto fake = responder;
    options.create_responder =
        [fake]() -> tl::expected<std::shared_ptr<mdns::Responder>, std::string> { return fake; };
    return options;
  }

  std::shared_ptr<DiscoveryService> start(const identity::DeviceIdentity& identity,
                                          std::uint16_t port = 40000) {
    auto started = discovery_service_start(identity, port, options());
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
    return started ? *started : nullptr;
  }

  // Runs what is ready until every pushed browse event was taken by the loop and the
  // context has then stayed idle for a few short waits (work handed to the blocking pool
  // comes back from another thread).
  void settle() {
    for (int round = 0, idle = 0; round < 5000 && (idle < 4 || responder->pending() > 0);
         ++round) {
      context.restart();
      if (context.poll() == 0) {
        ++idle;
        std::this_thread::sleep_for(1ms);
      } else {
        idle = 0;
      }
      if (responder->pending() > 0) idle = 0;
    }
  }

  // Events received so far, after letting the loops catch up.
  std::vector<DiscoveryEvent> drain(rt::BroadcastReceiver<DiscoveryEvent>& receiver) {
    settle();
    std::vector<DiscoveryEvent> events;
    for (;;) {
      auto next = receiver.try_recv();
      if (!next) break;
      events.push_back(std::move(*next));
    }
    return events;
  }

  void advance(rt::Clock::duration step) {
    clock->advance(step);
    settle();
  }

  void TearDown() override {
    responder->shutdown();
    settle();
  }

  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(2);
  std::shared_ptr<test::FakeMdnsResponder> responder = std::make_shared<test::FakeMdnsResponder>();
};

}  // namespace orb::mesh::testing
