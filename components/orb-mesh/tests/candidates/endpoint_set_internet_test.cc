// An endpoint set of a device behind a port-preserving NAT, with coturn on the wan as
// its STUN and TURN server: the host endpoint carries its server-reflexive candidate and
// a refresh handle, and one NAT refresh goes out; with coturn's port dropped the endpoint
// comes after the 3 s limit with its host candidate alone; the relayed endpoint on an
// IPv4 allocation reached over IPv4 offers the relayed address at 1425 bytes.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/endpoint_set.h"
#include "quic_fixture.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

class EndpointSetInternet : public ::testing::Test, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn(), "");
    auto made = add_device_behind(test::Nat::PortPreserving);
    ASSERT_TRUE(made) << made.error();
    lan = made->lan;
    device = made->host;
    thread = std::move(made->io);
    const auto server = coturn->udp_address_v4();
    stun_text = server.address().to_string() + ":" + std::to_string(server.port());
  }

  void TearDown() override {
    if (thread) release_on(*thread, relay, set);
  }

  std::string bind_set(std::shared_ptr<RelaySocket> with_relay = nullptr) {
    return thread->run(
        [&]() -> asio::awaitable<std::string> {
          std::vector<asio::ip::address> addresses;
          addresses.push_back(asio::ip::make_address(device.ipv4));
          auto bound = co_await quic_bind_endpoint_set(std::move(addresses), key, stun_text, with_relay, {},
                                                       std::make_shared<rt::SteadyClock>());
          if (!bound) co_return bound.error().display();
          set = *bound;
          co_return std::string();
        }(),
        30s);
  }

  std::size_t lan = 0;
  test::InternetHost device;
  std::unique_ptr<test::NamespaceIoThread> thread;
  std::string stun_text;
  identity::DeviceSigningKey key = quic_test_key();
  EndpointSet set;
  std::shared_ptr<RelaySocket> relay;
  log::ScopedCapture capture;
};

TEST_F(EndpointSetInternet, TheHostEndpointCarriesItsMappingAndRefreshesIt) {
  ASSERT_EQ(bind_set(), "");
  ASSERT_EQ(set->size(), 1u);
  const auto& entry = *set->front();
  ASSERT_EQ(entry.candidates.size(), 2u);
  EXPECT_EQ(entry.candidates[0].kind, QuicCandidateKind::Host);
  EXPECT_EQ(entry.candidates[1].kind, QuicCandidateKind::ServerReflexive);
  EXPECT_EQ(entry.candidates[1].addr.address, asio::ip::make_address(internet->router(lan).ipv4));
  EXPECT_EQ(entry.candidates[1].addr.port, entry.local.port);
  ASSERT_TRUE(entry.refresh);
  EXPECT_EQ(entry.refresh->server(), coturn->udp_address_v4());
  EXPECT_EQ(thread->run([&]() -> asio::awaitable<std::size_t> { co_return quic_nat_mapping_refresh(set); }()), 1u);
}

TEST_F(EndpointSetInternet, ASilentStunServerCostsOnlyTheMappingAfterThreeSeconds) {
  auto dropped = internet->namespaces().run_expecting_success(
      turn_host.namespace_name,
      {"nft", "add table inet silent; add chain inet silent input { type filter hook input priority 0; }; "
              "add rule inet silent input udp dport 3478 drop"});
  ASSERT_TRUE(dropped) << dropped.error();
  ASSERT_EQ(bind_set(), "");
  const auto& entry = *set->front();
  ASSERT_EQ(entry.candidates.size(), 1u);
  EXPECT_EQ(entry.candidates[0].kind, QuicCandidateKind::Host);
  EXPECT_FALSE(entry.refresh);
  auto timed_out = capture.find("STUN discovery timed out (DNS lookup or binding); no server-reflexive candidate");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].field("server"), stun_text);
}

TEST_F(EndpointSetInternet, TheRelayedEndpointOffersTheRelayedAddressAtTheRelayPayload) {
  ASSERT_EQ(allocate_v4(*thread, relay), "");
  ASSERT_EQ(bind_set(relay), "");
  ASSERT_EQ(set->size(), 2u);
  const auto& relayed = *set->back();
  EXPECT_EQ(relayed.initial_mtu, std::optional<std::uint16_t>(1425));
  ASSERT_EQ(relayed.candidates.size(), 1u);
  EXPECT_EQ(relayed.candidates[0].kind, QuicCandidateKind::Relayed);
  EXPECT_EQ(relayed.candidates[0].addr.address, relay->relayed().address());
  EXPECT_EQ(relayed.candidates[0].addr.port, relay->relayed().port());
  EXPECT_EQ(quic_endpoint_set_addresses(set).back().kind, QuicCandidateKind::Relayed);
  auto line = capture.find("QUIC endpoint bound on a TURN allocation");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("initial_mtu"), "1425");
}

}  // namespace
}  // namespace orb::mesh::testing
