// The relayed slots over a real coturn, from a device behind a NAT: a wanted IPv4 slot
// is filled with an endpoint on a new allocation at the relay payload and its accept
// starts; a live slot is kept as it is by the next gathering; a slot whose allocation is
// gone is emptied with a warning and filled afresh.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/relayed_endpoint.h"
#include "orb/mesh/connection/turn_server_address.h"
#include "quic_fixture.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;

class RelayedSlotsCoturn : public ::testing::Test, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn(), "");
    auto device = add_device_behind(test::Nat::PortPreserving);
    ASSERT_TRUE(device) << device.error();
    thread = std::move(device->io);
    const auto server = coturn->udp_address_v4();
    const auto login = credentials();
    config.relay = server.address().to_string() + ":" + std::to_string(server.port());
    config.allocate = quic_relay_allocate(TurnServerEntry{config.relay, login.first, login.second, std::nullopt});
    config.accept = [accepted = accepted](EndpointSet set) { accepted->push_back(std::move(set)); };
  }

  void TearDown() override {
    if (!thread) return;
    std::vector<RelaySocketTasks> tasks;
    for (const auto& entry : held) {
      if (entry && entry->relay) tasks.push_back(entry->relay->tasks());
    }
    thread->run([this]() -> asio::awaitable<void> {
      held.clear();
      accepted->clear();
      slots = {};
      co_return;
    }());
    for (const auto& each : tasks) thread->run(each.join(), 20s);
  }

  void gather() {
    slots = thread->run(
        [&]() -> asio::awaitable<RelayedSlots> {
          co_return co_await quic_pregather_config_check(slots, true, false, false, config, key,
                                                         std::make_shared<rt::SteadyClock>());
        }(),
        30s);
    held.push_back(slots.ipv4);
  }

  std::unique_ptr<test::NamespaceIoThread> thread;
  RelayGatherConfig config;
  std::shared_ptr<std::vector<EndpointSet>> accepted = std::make_shared<std::vector<EndpointSet>>();
  identity::DeviceSigningKey key = quic_test_key();
  RelayedSlots slots;
  std::vector<std::shared_ptr<const BoundEndpoint>> held;
  log::ScopedCapture capture;
};

TEST_F(RelayedSlotsCoturn, ASlotIsFilledOnceKeptWhileAliveAndRenewedWhenGone) {
  gather();
  ASSERT_TRUE(slots.ipv4);
  EXPECT_FALSE(slots.ipv6);
  const auto first = slots.ipv4;
  EXPECT_EQ(first->initial_mtu, std::optional<std::uint16_t>(1425));
  ASSERT_TRUE(first->relayed());
  ASSERT_EQ(accepted->size(), 1u);
  EXPECT_EQ(accepted->front()->front(), first);
  const std::string bound = "bound the QUIC endpoint every generation offers its relayed candidate from";
  ASSERT_EQ(capture.find(bound).size(), 1u);
  EXPECT_EQ(capture.find(bound)[0].field("family"), "IPv4");

  gather();
  EXPECT_EQ(slots.ipv4, first);
  EXPECT_EQ(capture.find(bound).size(), 1u);

  first->relay->shared()->gone.store(true);
  gather();
  ASSERT_TRUE(slots.ipv4);
  EXPECT_NE(slots.ipv4, first);
  auto renewed = capture.find("the relay allocation behind this device's relayed candidate is gone; taking a fresh one");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].field("family"), "IPv4");
  EXPECT_EQ(accepted->size(), 2u);
}

}  // namespace
}  // namespace orb::mesh::testing
