// One accept pass over an endpoint set and its feed, on endpoints linked in memory: a
// dial to the second endpoint ends the pass with its local address; a feed item or the
// feed's end ends it too; endpoints that are all closed give one line each and the
// set-stopped error.
#include "orb/mesh/candidates/accept_step.h"

#include <gtest/gtest.h>

#include <set>

#include "orb/log/capture_sink.h"
#include "orb/mesh/quic/dial.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;

const udp::endpoint kDialer(asio::ip::make_address("198.18.0.11"), 40001);

class AcceptStepTest : public ::testing::Test {
 protected:
  // Two accepting endpoints (at .21 and .22), each linked in memory to its own dialer.
  void SetUp() override {
    auto server_config = quic_server_config_build(server_key);
    ASSERT_TRUE(server_config);
    for (const char* address : {"198.18.0.21", "198.18.0.22"}) {
      const udp::endpoint local(asio::ip::make_address(address), 40002);
      auto pair = memory_datagram_pair(context.get_executor(), kDialer, local);
      auto dialer = QuicEndpoint::create(context.get_executor(), std::move(pair.first), nullptr);
      auto server = QuicEndpoint::create(context.get_executor(), std::move(pair.second), *server_config);
      ASSERT_TRUE(dialer && server);
      dialers.push_back(*dialer);
      auto entry = std::make_shared<BoundEndpoint>();
      entry->endpoint = *server;
      entry->local = SocketAddress{local.address(), local.port(), 0};
      entry->candidates.push_back({entry->local, QuicCandidateKind::Host});
      endpoints.push_back(entry);
    }
  }

  AcceptStepResult pass(std::shared_ptr<rt::QueueReceiver<EndpointFeed>> feed) {
    return run_on(context, quic_endpoint_accept_loop(endpoints, std::move(feed)));
  }

  asio::io_context context;
  identity::DeviceSigningKey server_key = quic_test_key();
  identity::DeviceSigningKey client_key = quic_test_key();
  std::vector<std::shared_ptr<QuicEndpoint>> dialers;
  std::vector<std::shared_ptr<const BoundEndpoint>> endpoints;
  log::ScopedCapture capture;
};

TEST_F(AcceptStepTest, ADialToTheSecondEndpointEndsThePassWithItsAddress) {
  // Named: the dial holds it by reference until it ends.
  const udp::endpoint target(endpoints[1]->local.address, 40002);
  auto dial = asio::co_spawn(context, quic_dial_peer(*dialers[1], target, client_key, quic_public_key(server_key)),
                             asio::use_future);
  auto [sender, receiver] = rt::unbounded_queue<EndpointFeed>();
  auto result = pass(std::make_shared<rt::QueueReceiver<EndpointFeed>>(std::move(receiver)));
  auto* inbound = std::get_if<accept_step::Inbound>(&result);
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(inbound->local, endpoints[1]->local);
  // The dialer's side completes on the same context.
  for (int round = 0; round < 2000 && dial.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++round) {
    context.restart();
    context.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(dial.get());
}

TEST_F(AcceptStepTest, TheFeedEndsThePassWithItsItemOrItsEnd) {
  auto [sender, receiver] = rt::unbounded_queue<EndpointFeed>();
  auto feed = std::make_shared<rt::QueueReceiver<EndpointFeed>>(std::move(receiver));
  ASSERT_TRUE(sender.send(endpoint_feed::Bound{endpoints[0]}));
  auto fed = pass(feed);
  auto* item = std::get_if<accept_step::Fed>(&fed);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(std::get<endpoint_feed::Bound>(item->item).endpoint, endpoints[0]);
  { auto closing = std::move(sender); }
  EXPECT_TRUE(std::holds_alternative<accept_step::FeedEnded>(pass(feed)));
}

TEST_F(AcceptStepTest, EndpointsThatAllClosedStopTheSet) {
  for (const auto& entry : endpoints) entry->endpoint->close(0, "endpoint retired");
  auto result = pass(nullptr);
  auto* stopped = std::get_if<accept_step::SetStopped>(&result);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->error.display(), "the QUIC endpoint is no longer accepting connections");
  auto lines = capture.find("a QUIC endpoint stopped accepting");
  std::set<std::string> stopped_locals;
  for (const auto& line : lines) stopped_locals.insert(line.field("local").value_or(""));
  EXPECT_EQ(stopped_locals, (std::set<std::string>{"198.18.0.21:40002", "198.18.0.22:40002"}));
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace orb::mesh::testing
