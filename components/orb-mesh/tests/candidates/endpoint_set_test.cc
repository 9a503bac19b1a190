// Binding an endpoint set on this host's loopback addresses (no STUN server, so nothing
// is sent): the first 8 of ten addresses with one cap line, an address that cannot be
// bound costing only itself, and a set that fails with the last bind error.
#include "orb/mesh/candidates/endpoint_set.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/log/capture_sink.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::make_address;

std::vector<asio::ip::address> loopbacks(int count) {
  std::vector<asio::ip::address> list;
  for (int i = 1; i <= count; ++i) list.push_back(make_address("127.0.0." + std::to_string(i)));
  return list;
}

class EndpointSetTest : public ::testing::Test {
 protected:
  // Runs the bind coroutine to its end on the fixture's context, with neither a STUN server nor a
  // relay. When observed is given, the local address of each entry handed to the observer is
  // appended to it; the observer keeps that raw pointer, so the vector has to outlive the bind.
  tl::expected<EndpointSet, QuicError> bind(std::vector<asio::ip::address> addresses,
                                            std::vector<SocketAddress>* observed = nullptr) {
    BoundEndpointObserver observer;
    if (observed) {
      observer = [observed](const std::shared_ptr<const BoundEndpoint>& entry) { observed->push_back(entry->local); };
    }
    return run_on(context, quic_bind_endpoint_set(std::move(addresses), key, std::nullopt, nullptr, observer, clock));
  }

  // Gives handlers still pending on the context up to 10 ms to run while the key, the clock and
  // the capture still exist.
  void TearDown() override { context.run_for(std::chrono::milliseconds(10)); }

  asio::io_context context;
  identity::DeviceSigningKey key = quic_test_key();
  std::shared_ptr<rt::Clock> clock = std::make_shared<rt::SteadyClock>();
  log::ScopedCapture capture;
};

TEST_F(EndpointSetTest, TenAddressesGiveEightEndpointsInAddressOrderEachWithItsHostCandidateAlone) {
  std::vector<SocketAddress> observed;
  auto set = bind(loopbacks(10), &observed);
  ASSERT_TRUE(set) << set.error().display();
  ASSERT_EQ((*set)->size(), kQuicHostEndpointCap);
  auto cap = capture.find("more local addresses than QUIC endpoints; binding the most reachable");
  ASSERT_EQ(cap.size(), 1u);
  // The line counts the addresses offered, not those bound: 10 usable against a cap of 8.
  EXPECT_EQ(cap[0].field("usable"), "10");
  EXPECT_EQ(cap[0].field("cap"), "8");
  for (std::size_t i = 0; i < (*set)->size(); ++i) {
    const auto& entry = *(*set)->at(i);
    EXPECT_EQ(entry.local.address, make_address("127.0.0." + std::to_string(i + 1)));
    // The bind asks for port 0, so the entry has to hold the port the system picked, which the
    // host candidate below then repeats.
    EXPECT_NE(entry.local.port, 0);
    ASSERT_EQ(entry.candidates.size(), 1u);
    EXPECT_EQ(entry.candidates[0].kind, QuicCandidateKind::Host);
    EXPECT_EQ(entry.candidates[0].addr, entry.local);
    EXPECT_FALSE(entry.refresh);
  }
  EXPECT_EQ(observed.size(), kQuicHostEndpointCap);
  EXPECT_EQ(quic_endpoint_set_addresses(*set).size(), kQuicHostEndpointCap);
  // Without a server-reflexive candidate no entry has a refresh handle, so there is no mapping to
  // refresh and the count is zero.
  EXPECT_EQ(quic_nat_mapping_refresh(*set), 0u);
  ASSERT_EQ(capture.find("QUIC endpoints bound").size(), 1u);
  EXPECT_EQ(capture.find("QUIC endpoints bound")[0].field("endpoints"), "8");
  endpoint_close_retired(*set);
}

TEST_F(EndpointSetTest, AnAddressThatCannotBeBoundCostsOnlyItself) {
  struct Case {
    const char* name;
    std::vector<asio::ip::address> addresses;
    std::size_t endpoints;
    std::string error;  // when the set fails
  };
  // 198.51.100.7 is no address of this host: its bind is refused.
  const Case cases[] = {
      {"the second of three", {make_address("127.0.0.1"), make_address("198.51.100.7"), make_address("127.0.0.3")}, 2, ""},
      {"every one", {make_address("198.51.100.7")}, 0,
       "could not bind a QUIC endpoint to 198.51.100.7:0: Cannot assign requested address"},
      {"none given", {}, 0, "this device has no local address to bind a QUIC endpoint to"},
  };
  for (const auto& each : cases) {
    // Each successful case expects exactly one skipped-address line, so lines from the case before
    // must not be counted again.
    capture.clear();
    auto set = bind(each.addresses);
    if (!each.error.empty()) {
      ASSERT_FALSE(set) << each.name;
      EXPECT_EQ(set.error().display(), each.error) << each.name;
      continue;
    }
    ASSERT_TRUE(set) << each.name << ": " << set.error().display();
    EXPECT_EQ((*set)->size(), each.endpoints) << each.name;
    EXPECT_EQ((*set)->back()->local.address, make_address("127.0.0.3")) << each.name;
    EXPECT_EQ(capture.find("a local address could not carry a QUIC endpoint").size(), 1u) << each.name;
    endpoint_close_retired(*set);
  }
}

}  // namespace
}  // namespace orb::mesh::testing
