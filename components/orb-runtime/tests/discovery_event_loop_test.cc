// The discovery event loop over a started runtime: announcements merged into the local
// table per mechanism, the key rule, the fill-in of platform and device type, losses
// that leave another mechanism's view, and the events clients see.
#include "orb/runtime/discovery_event_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "orb/log/capture_sink.h"
#include "runtime_fixture.h"
#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using testing::RuntimeFixture;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace event = mesh::discovery_event;

// The default port is the one that the expected address texts end in.
SocketAddress at(const char* address, std::uint16_t port = 40000) {
  return SocketAddress{ip::make_address(address), port, 0};
}

// Leaves own_device, platform and device_type at their defaults, as an announcement that does not
// mention them would. The tests on filling in missing fields start from that.
DiscoveredDevice announced(std::uint8_t first, std::vector<std::uint8_t> key,
                           std::vector<SocketAddress> addresses, bool quic = false,
                           std::string name = "Desk") {
  DiscoveredDevice device;
  device.id = id_of(first);
  device.display_name = std::move(name);
  device.public_key = std::move(key);
  device.addresses = std::move(addresses);
  device.quic = quic;
  return device;
}

// Two full-length keys that differ in every byte; the tests use them as the matching and the
// conflicting key.
const std::vector<std::uint8_t> kKeyA(32, 0xa1);
const std::vector<std::uint8_t> kKeyB(32, 0xb2);

class DiscoveryEventLoopTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_runtime());
    // The receiver can only be made once the runtime exists, hence the optional. Anything
    // published before this point is not seen by the tests.
    events.emplace(runtime->events.subscribe());
  }

  // Awaits the handler directly instead of going through the browse loop, so a test can check
  // tables and events as soon as this returns.
  void apply(mesh::DiscoveryEvent discovery_event,
             DiscoveryMechanism mechanism = DiscoveryMechanism::Mdns) {
    run_void(discovery_event_apply(runtime, std::move(discovery_event), mechanism));
  }

  void put_remote(DiscoveredDevice device) {
    device.source = DeviceSource::Remote;
    // The index reads device.id before the record is moved: std::move is only a cast, and the move
    // itself happens in the assignment, after the entry has been looked up.
    auto remote = run(runtime->remote_devices.write());
    (*remote)[device.id] = std::move(device);
  }

  // Returns a copy, so a caller can keep it as a "before" state while later events change the
  // table.
  std::optional<DiscoveredDevice> local(std::uint8_t first) {
    auto table = run(runtime->local_devices.read());
    const auto found = table->find(id_of(first));
    if (found == table->end()) return std::nullopt;
    return found->second;
  }

  // Drains the receiver, so each call returns only what came since the last one. Tests also call
  // it just to throw away events from their preparation.
  std::vector<proto::IpcEvent> published() {
    std::vector<proto::IpcEvent> seen;
    for (auto next = events->try_recv(); next; next = events->try_recv()) seen.push_back(*next);
    return seen;
  }

  // The first device event the clients see within a few seconds of real time.
  std::optional<proto::IpcDevice> first_found() {
    std::optional<proto::IpcDevice> device;
    // The browse loop waits on the blocking pool, so real time has to pass too.
    for (int round = 0; round < 500 && !device; ++round) {
      // 500 rounds of 2 ms allow at least a second of real waiting, and the loop ends at the first
      // round that brings a device. If none comes, the result is empty and the caller's assertion
      // fails instead of the test hanging.
      std::this_thread::sleep_for(2ms);
      settle();
      for (const auto& seen : published()) {
        if (auto* found = std::get_if<proto::ipc_event::DeviceFound>(&seen)) device = found->device;
      }
    }
    return device;
  }

  std::optional<rt::BroadcastReceiver<proto::IpcEvent>> events;
};

// Keeps the stored order, so comparing the texts checks the order of the addresses as well as
// their presence.
std::vector<std::string> address_texts(const DiscoveredDevice& device) {
  std::vector<std::string> texts;
  for (const auto& address : device.addresses) texts.push_back(socket_address_text(address));
  return texts;
}

// The second announcement changes nothing and is still published. It arrives as an update, yet
// clients get DeviceFound for it, so they need to handle that event for a device they already
// list.
TEST_F(DiscoveryEventLoopTest, AnnouncementsAreStoredAndPublishedEveryTime) {
  apply(event::DeviceFound{announced(1, kKeyA, {at("198.18.0.12")})});
  apply(event::DeviceUpdated{announced(1, kKeyA, {at("198.18.0.12")})});
  const auto seen = published();
  ASSERT_EQ(seen.size(), 2u);
  const auto& found = std::get<proto::ipc_event::DeviceFound>(seen[1]).device;
  EXPECT_EQ(found.id, id_of(1));
  EXPECT_EQ(found.source, "local");
  EXPECT_FALSE(found.paired);
  EXPECT_EQ(found.addresses, (std::vector<std::string>{"198.18.0.12:40000"}));
  EXPECT_EQ(found.public_key, base64_standard(kKeyA));
  ASSERT_TRUE(local(1));
}

TEST_F(DiscoveryEventLoopTest, KeyRuleAgainstTheKnownKey) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> remote_key;
    std::optional<std::vector<std::uint8_t>> local_key;
    std::vector<std::uint8_t> announced_key;
    bool accepted;
    // Compared only for accepted rows. A refused row is checked against the entry as it was
    // before.
    std::vector<std::uint8_t> stored_key;
  };
  // The remote table is asked first. In the row where both tables know a key, the announcement
  // matches the local one and is still refused, because the remote key differs. An empty announced
  // key never conflicts and takes the known one, while a 16-byte prefix of a 32-byte key counts as
  // a different key.
  const std::vector<Case> cases = {
      {"nobody knows it, empty key", std::nullopt, std::nullopt, {}, true, {}},
      {"nobody knows it", std::nullopt, std::nullopt, kKeyA, true, kKeyA},
      {"same key as remote", kKeyA, std::nullopt, kKeyA, true, kKeyA},
      {"empty key takes the known one", kKeyA, std::nullopt, {}, true, kKeyA},
      {"conflict with remote", kKeyA, std::nullopt, kKeyB, false, {}},
      {"conflict with local", std::nullopt, kKeyA, kKeyB, false, {}},
      {"remote key wins over the local one", kKeyA, kKeyB, kKeyB, false, {}},
      {"a shorter key is a different key", kKeyA, std::nullopt,
       std::vector<std::uint8_t>(kKeyA.begin(), kKeyA.begin() + 16), false, {}},
  };
  std::uint8_t first = 10;
  for (const auto& entry : cases) {
    // Each row gets an id of its own, from 11 upwards, so what one row stores cannot affect the
    // next.
    ++first;
    if (entry.remote_key) put_remote(announced(first, *entry.remote_key, {}));
    if (entry.local_key) {
      auto table = run(runtime->local_devices.write());
      (*table)[id_of(first)] = announced(first, *entry.local_key, {});
    }
    // Clears events left over from earlier, so the counts below belong to this row's announcement
    // alone.
    published();
    // Holds nothing where the row has no local key, so the later comparison also proves that a
    // refused announcement does not create an entry.
    const auto before = local(first);
    // Made anew for each row, so exactly one warning means one from this announcement.
    log::ScopedCapture capture;
    apply(event::DeviceFound{announced(first, entry.announced_key, {at("198.18.0.40")})});
    const auto seen = published();
    const auto warnings =
        capture.find("ignoring local announcement: public key conflicts with known key");
    if (entry.accepted) {
      EXPECT_EQ(seen.size(), 1u) << entry.name;
      EXPECT_TRUE(warnings.empty()) << entry.name;
      ASSERT_TRUE(local(first)) << entry.name;
      EXPECT_EQ(local(first)->public_key, entry.stored_key) << entry.name;
    } else {
      EXPECT_TRUE(seen.empty()) << entry.name;
      EXPECT_EQ(warnings.size(), 1u) << entry.name;
      EXPECT_EQ(local(first), before) << entry.name;
    }
  }
}

TEST_F(DiscoveryEventLoopTest, AKeylessAnnouncementKeepsTheNameOfAKeyedDevice) {
  apply(event::DeviceFound{announced(1, kKeyA, {at("198.18.0.12")}, false, "Desk")});
  // An empty key is no conflict, so this announcement is not refused outright; but it gives no
  // proof of being the same device, and therefore may not rename it.
  apply(event::DeviceFound{announced(1, {}, {at("198.18.0.12")}, false, "Impostor")});
  ASSERT_TRUE(local(1));
  EXPECT_EQ(local(1)->display_name, "Desk");
  EXPECT_EQ(local(1)->public_key, kKeyA);
  // With the key, a new name is taken.
  apply(event::DeviceFound{announced(1, kKeyA, {at("198.18.0.12")}, false, "Study")});
  EXPECT_EQ(local(1)->display_name, "Study");
}

TEST_F(DiscoveryEventLoopTest, OwnDeviceFlagAndMissingFieldsComeFromEarlierRecords) {
  // Only the remote table holds these three values, and the announcement below brings none of
  // them, so finding them in the local entry proves they were carried over.
  auto remote = announced(1, kKeyA, {});
  remote.own_device = true;
  remote.platform = "android";
  remote.device_type = "phone";
  put_remote(remote);
  apply(event::DeviceFound{announced(1, kKeyA, {at("198.18.0.12")})});
  ASSERT_TRUE(local(1));
  EXPECT_TRUE(local(1)->own_device);
  EXPECT_EQ(local(1)->platform, "android");
  EXPECT_EQ(local(1)->device_type, "phone");

  // Now the announcement names a platform but no device type. The announced value replaces the
  // earlier one, and only the gap is filled from what was known.
  auto with_platform = announced(1, kKeyA, {at("198.18.0.12")});
  with_platform.platform = "linux";
  apply(event::DeviceFound{with_platform});
  EXPECT_EQ(local(1)->platform, "linux");
  EXPECT_EQ(local(1)->device_type, "phone");
}

TEST_F(DiscoveryEventLoopTest, TwoMechanismsMergeAddressesAndQuicAndLoseOneAtATime) {
  apply(event::DeviceFound{announced(1, kKeyA, {at("198.18.0.12"), at("fd00::12")}, true)},
        DiscoveryMechanism::Mdns);
  // Shares fd00::12 with the first view and differs in the rest: no key, another address, no QUIC,
  // another name.
  apply(event::DeviceFound{announced(1, {}, {at("fd00::12"), at("10.1.1.1")}, false, "Phone")},
        DiscoveryMechanism::Ble);
  ASSERT_TRUE(local(1));
  // Four announced addresses give three entries, in order of arrival: the mDNS ones, then the one
  // that only BLE added. The sorting of merge_device_maps is not applied to this table.
  EXPECT_EQ(address_texts(*local(1)),
            (std::vector<std::string>{"198.18.0.12:40000", "[fd00::12]:40000", "10.1.1.1:40000"}));
  // The merged entry has QUIC only if both views do, so the BLE view turns it off here.
  EXPECT_FALSE(local(1)->quic);
  EXPECT_EQ(local(1)->public_key, kKeyA);
  published();

  apply(event::DeviceLost{id_of(1)}, DiscoveryMechanism::Ble);
  EXPECT_TRUE(published().empty());
  ASSERT_TRUE(local(1));
  EXPECT_EQ(address_texts(*local(1)),
            (std::vector<std::string>{"198.18.0.12:40000", "[fd00::12]:40000"}));
  EXPECT_TRUE(local(1)->quic);

  // The last view is gone, so the device leaves the table, its sightings are dropped and clients
  // get the single DeviceLost.
  apply(event::DeviceLost{id_of(1)}, DiscoveryMechanism::Mdns);
  const auto seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<proto::ipc_event::DeviceLost>(seen[0]).device_id, id_of(1));
  EXPECT_FALSE(local(1));
  EXPECT_FALSE(run(runtime->local_device_sources.read())->contains(id_of(1)));
}

// Neither event carries a record, only an id, so there is nothing to build an entry from and
// nothing to tell clients.
TEST_F(DiscoveryEventLoopTest, LossOfAnUnknownDeviceAndSeenOfAnUnknownOneDoNothing) {
  apply(event::DeviceLost{id_of(9)});
  apply(event::DeviceSeen{id_of(9)});
  EXPECT_TRUE(published().empty());
  EXPECT_FALSE(local(9));
}

TEST_F(DiscoveryEventLoopTest, SeenRefreshesLastSeenOnly) {
  apply(event::DeviceFound{announced(1, kKeyA, {at("198.18.0.12")})});
  // Moves the clock on, so that the refreshed time differs from the one stored by the
  // announcement.
  advance(30s);
  published();
  apply(event::DeviceSeen{id_of(1)});
  EXPECT_EQ(local(1)->last_seen, clock->now());
  EXPECT_TRUE(published().empty());
}

mesh::mdns::ResolvedService hall_service() {
  mesh::mdns::ResolvedService service;
  service.service_type = "_veltrino._tcp.local.";
  service.fullname = proto::uuid_to_string(id_of(5)) + "._veltrino._tcp.local.";
  service.port = 41000;
  service.txt = {{"id", proto::uuid_to_string(id_of(5))},
                 {"name", "Hall"},
                 {"pk", base64_standard(kKeyA)},
                 {"platform", "linux"}};
  service.addresses = {ip::make_address("198.18.0.15"), ip::make_address("127.0.0.1")};
  return service;
}

TEST_F(DiscoveryEventLoopTest, TheForwarderCarriesTheResponderEventsToClients) {
  // Goes in at the mDNS end, so unlike the tests that call apply this one covers the whole way:
  // browse event, forwarder, event loop, client event.
  mdns->push(mesh::mdns::browse_event::ServiceResolved{hall_service()});
  const auto device = first_found();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->display_name, "Hall");
  EXPECT_EQ(device->addresses, (std::vector<std::string>{"198.18.0.15:41000"}));
  EXPECT_EQ(device->platform, "linux");
}

// A peer that answers the browse before the forwarder subscribes is in the mDNS table
// only: the forwarder replays that table when it starts.
class DiscoveryKnownAtStartTest : public DiscoveryEventLoopTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which starts the runtime; pushed afterwards, it would be
    // an ordinary discovery and not one the forwarder may have missed.
    mdns->push(mesh::mdns::browse_event::ServiceResolved{hall_service()});
    DiscoveryEventLoopTest::SetUp();
  }
};

TEST_F(DiscoveryKnownAtStartTest, TheForwarderTakesADeviceFoundBeforeItStarted) {
  std::optional<DiscoveredDevice> device;
  // Polls the table instead of the events, because the fixture subscribes only after the start and
  // the event for this device may have been published before that.
  for (int round = 0; round < 500 && !device; ++round) {
    std::this_thread::sleep_for(2ms);
    settle();
    device = local(5);
  }
  ASSERT_TRUE(device);
  EXPECT_EQ(device->display_name, "Hall");
  EXPECT_EQ(address_texts(*device), (std::vector<std::string>{"198.18.0.15:41000"}));
}

}  // namespace
}  // namespace orb::runtime
