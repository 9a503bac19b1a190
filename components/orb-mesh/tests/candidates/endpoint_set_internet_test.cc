// An endpoint set of a device behind a port-preserving NAT, with coturn on the wan as
// its STUN and TURN server: the host endpoint carries its server-reflexive candidate and
// a refresh handle, and one NAT refresh goes out; with coturn's port dropped the endpoint
// comes after the 3 s limit with its host candidate alone; the relayed endpoint on an
// IPv4 allocation reached over IPv4 offers the relayed address at 1425 bytes. With many
// addresses on the device's LAN interface the set holds at most eight endpoints, an
// address that cannot be bound costs only itself, and one NAT refresh sends one 28-byte
// datagram per server-reflexive endpoint, counted on the router.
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

  std::string bind_set(std::shared_ptr<RelaySocket> with_relay = nullptr, std::vector<asio::ip::address> addresses = {}) {
    if (addresses.empty()) addresses.push_back(asio::ip::make_address(device.ipv4));
    return thread->run(
        [&]() -> asio::awaitable<std::string> {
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
  // Only the limit speaks: the query it cut short logs no failure of its own.
  EXPECT_TRUE(capture.find("STUN binding failed; no server-reflexive candidate").empty());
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

struct ManyAddressesCase {
  const char* name;
  std::size_t assigned;                     // addresses on lan0 besides the device's own
  std::optional<std::size_t> unbindable_at;  // where an address not on the device is listed (within the first 8)
  std::size_t endpoints;
  bool cap_line;
};

class ManyAddresses : public EndpointSetInternet, public ::testing::WithParamInterface<ManyAddressesCase> {};

TEST_P(ManyAddresses, EightEndpointsAtMostAndEachMappingRefreshedOnce) {
  const auto& param = GetParam();
  // 198.18.N.10 is the device's own; the others go next to it, and .200 is nobody's.
  const std::string prefix = device.ipv4.substr(0, device.ipv4.rfind('.') + 1);
  std::vector<std::string> texts{device.ipv4};
  for (std::size_t i = 0; i < param.assigned; ++i) {
    texts.push_back(prefix + std::to_string(20 + i));
    auto added = internet->namespaces().run_expecting_success(
        device.namespace_name, {"ip", "addr", "add", texts.back() + "/24", "dev", "lan0"});
    ASSERT_TRUE(added) << added.error();
  }
  if (param.unbindable_at) texts.insert(texts.begin() + *param.unbindable_at, prefix + "200");
  std::vector<asio::ip::address> addresses;
  for (const auto& text : texts) addresses.push_back(asio::ip::make_address(text));

  ASSERT_EQ(bind_set(nullptr, addresses), "");
  ASSERT_EQ(set->size(), param.endpoints) << param.name;
  // The endpoints keep the order of the addresses they came from, the unbindable one left out.
  std::vector<std::string> expected;
  for (const auto& text : texts) {
    if (text != prefix + "200") expected.push_back(text);
  }
  if (expected.size() > kQuicHostEndpointCap) expected.resize(kQuicHostEndpointCap);
  std::vector<std::string> bound;
  for (const auto& entry : *set) bound.push_back(entry->local.address.to_string());
  EXPECT_EQ(bound, expected);
  auto cap = capture.find("more local addresses than QUIC endpoints; binding the most reachable");
  ASSERT_EQ(cap.size(), param.cap_line ? 1u : 0u);
  if (param.cap_line) {
    EXPECT_EQ(cap[0].field("usable"), std::to_string(texts.size()));
    EXPECT_EQ(cap[0].field("cap"), "8");
  }
  EXPECT_EQ(capture.find("a local address could not carry a QUIC endpoint").size(), param.unbindable_at ? 1u : 0u);

  // One refresh: every endpoint with a mapping sends its 28-byte indication (36 bytes
  // of UDP) to the STUN server, and nothing else leaves the LAN towards it.
  const std::string to_stun = "udp dport 3478 ip daddr " + turn_host.ipv4;
  std::vector<std::pair<std::string, std::string>> rules{{"to_stun", "ip saddr " + prefix + "0/24 " + to_stun}};
  for (std::size_t i = 0; i < bound.size(); ++i) {
    rules.push_back({"refresh" + std::to_string(i), "ip saddr " + bound[i] + " " + to_stun + " udp length 36"});
  }
  const auto& router = internet->router(lan).namespace_name;
  ASSERT_EQ(count_packets(router, "forward", rules), "");
  for (const auto& entry : *set) EXPECT_TRUE(entry->refresh) << entry->local.address.to_string();
  EXPECT_EQ(thread->run([&]() -> asio::awaitable<std::size_t> { co_return quic_nat_mapping_refresh(set); }()),
            bound.size());
  for (std::size_t i = 0; i < bound.size(); ++i) {
    EXPECT_EQ(counted(router, "refresh" + std::to_string(i)), std::optional<std::uint64_t>(1)) << bound[i];
  }
  EXPECT_EQ(counted(router, "to_stun"), std::optional<std::uint64_t>(bound.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ManyAddresses,
    ::testing::Values(ManyAddressesCase{"ten addresses", 9, std::nullopt, 8, true},
                      ManyAddressesCase{"an unbindable one among eight", 6, 2, 7, false},
                      ManyAddressesCase{"the only address", 0, std::nullopt, 1, false}),
    [](const ::testing::TestParamInfo<ManyAddressesCase>& info) {
      std::string name = info.param.name;
      std::erase_if(name, [](char c) { return c == ' '; });
      return name;
    });

}  // namespace
}  // namespace orb::mesh::testing
