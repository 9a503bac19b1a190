// The facts a send carries about its target: the route the connection strategy takes,
// the key the send pins (a pairing's key over an announcement's), the locally vouched
// addresses in their order, and the whole resolution against a runtime's device
// tables and identity.db.
#include "orb/share/send/send_target.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "orb/identity/paired_devices.h"
#include "runtime_fixture.h"
#include "peer_values.h"

namespace orb::share {
namespace {

using peer_values::key_of;

using mesh::SendRoute;

// make_address throws on malformed text, so a typo in a test address fails the test instead of
// passing as some other address.
mesh::SocketAddress address(const char* text, std::uint16_t port) {
  return {boost::asio::ip::make_address(text), port, 0};
}

// The length is a parameter so that the key tests can offer 31 and 33 bytes as well as the 32 that
// pin.
std::vector<std::uint8_t> key_bytes(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

// QUIC is decided first and needs both the device's flag and an engine on this side. Without the
// engine even a browser that speaks QUIC and has no addresses falls back to StreamOnly, not
// BrowserOnly. BrowserOnly takes the exact platform string "web" and an empty address list, so
// "Web" or a single address is enough to lose it.
TEST(SendRoute, QuicWebAndEveryOtherDevice) {
  const struct {
    const char* name;
    bool quic;
    std::optional<std::string> platform;
    std::size_t addresses;
    bool quic_engine;
    SendRoute route;
  } cases[] = {
      {"quic peer with an engine", true, "linux", 1, true, SendRoute::QuicCapable},
      {"quic browser with an engine", true, "web", 0, true, SendRoute::QuicCapable},
      {"quic peer without an engine", true, "linux", 1, false, SendRoute::StreamOnly},
      {"quic browser without an engine", true, "web", 0, false, SendRoute::StreamOnly},
      {"browser without addresses", false, "web", 0, true, SendRoute::BrowserOnly},
      {"browser without addresses, no engine", false, "web", 0, false, SendRoute::BrowserOnly},
      {"browser with an address", false, "web", 1, true, SendRoute::StreamOnly},
      {"platform in other case", false, "Web", 0, true, SendRoute::StreamOnly},
      {"no platform", false, std::nullopt, 0, true, SendRoute::StreamOnly},
      {"ordinary peer", false, "linux", 2, true, SendRoute::StreamOnly},
  };
  for (const auto& c : cases) {
    mesh::DiscoveredDevice device;
    device.quic = c.quic;
    device.platform = c.platform;
    // The same address is repeated, since the table varies just the number of addresses and not
    // what they are.
    for (std::size_t i = 0; i < c.addresses; ++i)
      device.addresses.push_back(address("198.18.0.11", 4000));
    EXPECT_EQ(share_send_route(device, c.quic_engine), c.route) << c.name;
  }
}

// A pairing replaces the listed key outright. With a valid listed key and a 31-byte paired one the
// result is no key at all, not a fall back to the listed key, so a damaged pairing cannot be
// papered over by what the device list says.
TEST(ExpectedKey, OnlyThirtyTwoBytesPinAndAPairingsKeyWins) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> listed;
    // nullopt means that there is no pairing, which differs from a pairing whose key is unusable.
    std::optional<std::vector<std::uint8_t>> paired;
    std::optional<mesh::PeerKey> expected;
  } cases[] = {
      {"listed 32", key_bytes(32, 1), std::nullopt, key_of(1)},
      {"listed empty", {}, std::nullopt, std::nullopt},
      {"listed 31", key_bytes(31, 1), std::nullopt, std::nullopt},
      {"listed 33", key_bytes(33, 1), std::nullopt, std::nullopt},
      {"paired over listed", key_bytes(32, 1), key_bytes(32, 2), key_of(2)},
      {"paired over nothing listed", {}, key_bytes(32, 2), key_of(2)},
      {"paired key of a bad length", key_bytes(32, 1), key_bytes(31, 2), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_expected_key(c.listed, c.paired), c.expected) << c.name;
}

TEST(VouchedAddresses, EverySightingOnceInAscendingOrder) {
  const proto::Uuid device{{7}};
  mesh::LocalDeviceSources sources;
  sources[device][mesh::DiscoveryMechanism::Mdns] = {
      {address("fd00::12", 4000), address("198.18.0.12", 4000), address("198.18.0.11", 4001)},
      true};
  sources[device][mesh::DiscoveryMechanism::Ble] = {
      {address("198.18.0.11", 4000), address("198.18.0.12", 4000)}, false};
  // Another device's sighting, which must not leak into the result for device 7.
  sources[proto::Uuid{{8}}][mesh::DiscoveryMechanism::Mdns] = {{address("10.0.0.1", 1)}, false};

  EXPECT_EQ(
      share_vouched_addresses(sources, device),
      (std::vector<mesh::SocketAddress>{address("198.18.0.11", 4000), address("198.18.0.11", 4001),
                                        address("198.18.0.12", 4000), address("fd00::12", 4000)}));
  // An id with no entry in the sources gives an empty list and no error.
  EXPECT_TRUE(share_vouched_addresses(sources, proto::Uuid{{9}}).empty());
}

class ResolveTargetTest : public runtime::testing::RuntimeFixture {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so the tests below can rely on a
  // started runtime.
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  // Adds the device to the local table, or replaces the entry with the same id. The lambda takes
  // its values as parameters because a coroutine copies those into its own frame, while captures
  // would stay behind in the temporary closure.
  void list_local(const mesh::DiscoveredDevice& device) {
    run_void([](std::shared_ptr<runtime::Runtime> runtime,
                mesh::DiscoveredDevice device) -> boost::asio::awaitable<void> {
      auto table = co_await runtime->local_devices.write();
      (*table)[device.id] = device;
    }(runtime, device));
  }
  // Writes to the remote table but leaves device.source as it is, so the caller has to set a
  // matching source.
  void list_remote(const mesh::DiscoveredDevice& device) {
    run_void([](std::shared_ptr<runtime::Runtime> runtime,
                mesh::DiscoveredDevice device) -> boost::asio::awaitable<void> {
      auto table = co_await runtime->remote_devices.write();
      (*table)[device.id] = device;
    }(runtime, device));
  }

  // The engine is off by default, so a QUIC device resolves to StreamOnly unless a test asks
  // otherwise.
  std::optional<ResolvedTarget> resolve(const proto::Uuid& id, bool quic_engine = false) {
    return run(share_resolve_send_target(runtime, id, quic_engine));
  }
};

TEST_F(ResolveTargetTest, AListedDeviceWithItsAddressesKeyAndSource) {
  mesh::DiscoveredDevice device;
  device.id = proto::Uuid{{0x21}};
  device.display_name = "Laptop";
  device.public_key = key_bytes(32, 5);
  device.addresses = {address("198.18.0.12", 4000), address("127.0.0.1", 4000)};
  device.quic = true;
  device.source = mesh::DeviceSource::Local;
  list_local(device);

  // An id in neither table resolves to nothing.
  EXPECT_FALSE(resolve(proto::Uuid{{0x22}}));

  const auto resolved = resolve(device.id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->display_name, "Laptop");
  EXPECT_EQ(resolved->target.device_id, device.id);
  EXPECT_EQ(resolved->target.addresses, device.addresses);
  EXPECT_EQ(resolved->target.expected_key, key_of(5));
  EXPECT_TRUE(resolved->target.locally_discovered);
  EXPECT_EQ(resolved->target.route_kind, SendRoute::StreamOnly);
  EXPECT_FALSE(resolved->target.signaling);
  EXPECT_FALSE(resolved->target.turn);
  // The same listing changes route with the engine alone.
  EXPECT_EQ(resolve(device.id, true)->target.route_kind, SendRoute::QuicCapable);

  mesh::DiscoveredDevice remote = device;
  // A new id keeps this copy from being found through the entry already in the local table.
  remote.id = proto::Uuid{{0x23}};
  remote.source = mesh::DeviceSource::Remote;
  list_remote(remote);
  EXPECT_FALSE(resolve(remote.id)->target.locally_discovered);
}

TEST_F(ResolveTargetTest, APairedDevicePinsTheKeyOfItsPairingNotTheAnnouncedOne) {
  mesh::DiscoveredDevice device;
  device.id = proto::Uuid{{0x31}};
  device.display_name = "Phone";
  // Both keys have a valid length, so the precedence of the pairing alone decides which one is
  // pinned.
  device.public_key = key_bytes(32, 0xAA);  // what an announcement claimed
  device.addresses = {address("198.18.0.13", 4000)};
  list_local(device);
  // The pairing is stored under the text form of the same id that the device is listed with. That
  // shared id is what links the two.
  ASSERT_TRUE(runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_upsert_paired_device(store, proto::uuid_to_string(device.id),
                                                         key_bytes(32, 0xBB));
  }));
  EXPECT_EQ(resolve(device.id)->target.expected_key, key_of(0xBB));
}

}  // namespace
}  // namespace orb::share
