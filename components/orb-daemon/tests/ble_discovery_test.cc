// Real services finding one another over Bluetooth LE: each with its own system bus
// and fake Bluetooth service, the fakes sharing one air. Mostly each runs in a network
// namespace of its own with no link between them, so mDNS cannot help; on one test LAN
// both mechanisms find the same device, which is listed once with mDNS's addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <tuple>
#include <map>
#include <functional>
#include <string>
#include <thread>

#include "daemon_options.h"
#include "lan_device.h"
#include "support/fake_bluez.h"
#include "support/test_lan.h"

namespace orb::daemon {
namespace {

using namespace std::chrono_literals;

// Asks `check` again after each short pause; false after a generous limit.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit = 60s) {
  // The check always runs before the clock is looked at, so even a zero limit gives one try. A
  // check that first succeeds after the last pause still counts, although the deadline has passed
  // by then.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class BleDiscovery : public ::testing::Test {
 protected:
  // Starts a service with its own fake; in its own unlinked namespace unless `lan_namespace`.
  LanDevice& start(const std::string& name, test::FakeBluezOptions fake_options = {},
                   std::optional<std::filesystem::path> lan_namespace = std::nullopt) {
    // Overrides whatever hold the caller set, so every fake in these tests runs with the same one
    // second.
    fake_options.hold = 1000ms;
    auto fake = air_->machine(fake_options);
    EXPECT_TRUE(fake) << fake.error();
    auto options = daemon_options();
    options.network_namespace = std::move(lan_namespace);
    // The peer timeout drops from its 30 s default to 2 s, which leaves ample room inside the 60 s
    // waits for a lost device. The debug log levels feed the output that failing assertions print.
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", (*fake)->bus_address()},
                   {"VELTRINO_TEST_BLE_PEER_TIMEOUT_MS", "2000"},
                   {"VELTRINO_LOG", "info,orb_mesh::discovery::ble=debug,orb_runtime=debug"}};
    // The move comes after bus_address() has been read, because it empties the local pointer. Use
    // each name once per test: a repeat would replace the fake here, while emplace below would
    // keep the first device.
    fakes_[name] = std::move(*fake);
    // The returned reference stays valid when further services are started, because a std::map
    // does not move its elements on insertion. The tests rely on this by holding `first` while
    // they start "second".
    return devices_.emplace(name, lan_device_start(std::move(options))).first->second;
  }

  // at() throws for a name that was never started, where operator[] would insert a null pointer
  // and dereference it.
  test::FakeBluez& fake(const std::string& name) { return *fakes_.at(name); }

  // Asks for a new snapshot on each call, so it can be polled through wait_until. A list without a
  // "ble" entry gives "absent", which simply fails the comparison with an expected state.
  std::string health_of_ble(LanDevice& device) {
    const auto snapshot = device.request(R"({"cmd":"get_snapshot"})")["snapshot"];
    for (const auto& entry : snapshot["health"]["subsystems"]) {
      if (entry["name"] == "ble") return entry["state"];
    }
    return "absent";
  }

  // Members are destroyed in reverse order: the services go first, while their fake buses and the
  // shared air still exist. Keep this order when adding fields.
  std::shared_ptr<test::FakeAir> air_ = test::FakeAir::create();
  std::map<std::string, std::unique_ptr<test::FakeBluez>> fakes_;
  std::map<std::string, LanDevice> devices_;
};

TEST_F(BleDiscovery, TwoServicesListEachOtherWithoutAddresses) {
  auto& first = start("first");
  auto& second = start("second");
  // Pointers let the loop swap the two roles without copying a device, so both directions get the
  // same checks.
  for (auto [self, other] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
    ASSERT_TRUE(self->lists(other->id)) << self->daemon.diagnostics() << self->daemon.stdout_text();
    for (const auto& device : self->snapshot_devices()) {
      if (device["id"] != other->id) continue;
      EXPECT_EQ(device["display_name"], other->display_name);
      EXPECT_EQ(device["public_key"].get<std::string>().size(), 44u);
      // The empty list shows that the entry owes nothing to mDNS, which would have supplied
      // addresses as in the LAN test below.
      EXPECT_TRUE(device["addresses"].empty()) << device.dump();
      EXPECT_EQ(device["source"], "local");
    }
  }
  EXPECT_EQ(health_of_ble(first), "healthy");
}

TEST_F(BleDiscovery, VisibilityNoneIsLostOverBluetoothAndEveryoneComesBack) {
  auto& first = start("first");
  auto& second = start("second");
  ASSERT_TRUE(second.lists(first.id)) << second.daemon.diagnostics();
  // Drops the events of the first discovery, so that an old device_found cannot satisfy the last
  // wait. Clearing after the request instead could throw away the device_lost that is waited for.
  second.events.clear();

  first.request(R"({"cmd":"set_visibility","mode":"none"})");
  ASSERT_TRUE(second.wait_for([&](const auto& e) { return is_device_event(e, "device_lost", first.id); }, 60s))
      << second.daemon.stdout_text();
  // A still scans: it keeps listing B.
  EXPECT_TRUE(first.lists(second.id)) << first.daemon.stdout_text();

  first.request(R"({"cmd":"set_visibility","mode":"everyone"})");
  ASSERT_TRUE(second.wait_for([&](const auto& e) { return is_device_event(e, "device_found", first.id); }, 60s))
      << second.daemon.stdout_text();
}

TEST_F(BleDiscovery, DiscoverySwitchedOffRegistersNothingAndReportsUnavailable) {
  auto& first = start("first");
  // The advertisement must be seen first. Otherwise the wait for its absence below could succeed
  // merely because the service had not registered anything yet.
  ASSERT_TRUE(wait_until([&] { return fake("first").record().advertisement.has_value(); }))
      << first.daemon.diagnostics();
  first.request(R"({"cmd":"set_setting","key":"ble_discovery","value":"false"})");
  // The three effects need not appear at the same moment, so they are polled together. The record
  // is copied once per try, so advertisement and application are judged from the same reading.
  ASSERT_TRUE(wait_until([&] {
    const auto record = fake("first").record();
    return !record.advertisement && !record.application && health_of_ble(first) == "unavailable";
  })) << first.daemon.diagnostics();

  first.request(R"({"cmd":"set_setting","key":"ble_discovery","value":"true"})");
  EXPECT_TRUE(wait_until([&] { return fake("first").record().advertisement.has_value(); }));
}

TEST_F(BleDiscovery, OnOneLanEachListsTheOtherOnceWithItsMdnsAddresses) {
  auto lan = test::TestLan::create(2);
  ASSERT_TRUE(lan) << lan.error();
  auto& first = start("first", {}, lan->netns_path(1));
  auto& second = start("second", {}, lan->netns_path(2));
  // The number is that of the other service's namespace: "first" sits in namespace 1 and therefore
  // looks for the address of namespace 2, and the reverse.
  for (auto [self, self_name, other, other_number] :
       {std::tuple{&first, "first", &second, 2}, std::tuple{&second, "second", &first, 1}}) {
    // The colon closes the address, so that one ending in .1 does not also match one ending in
    // .12. rfind with position 0 tests only the start of the text.
    const std::string prefix = lan->ipv4_address(other_number) + ":";
    ASSERT_TRUE(self->lists(other->id, [&](const nlohmann::json& device) {
      return !device["addresses"].empty() && device["addresses"][0].get<std::string>().rfind(prefix, 0) == 0;
    })) << self->snapshot_devices().dump() << self->daemon.diagnostics();
    // Bluetooth found it as well: this service connected over its fake to read the record.
    const std::string name = self_name;
    ASSERT_TRUE(wait_until([&] { return fake(name).record().connects > 0; })) << self->daemon.stdout_text();
  }
  // Entries are counted only after both sides have passed both waits above. Earlier, a single
  // entry could just mean that the second mechanism had not reported yet.
  for (auto [self, other] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
    const auto listed = self->snapshot_devices();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], other->id);
    EXPECT_EQ(listed[0]["display_name"], other->display_name);
    EXPECT_EQ(listed[0]["source"], "local");
  }
}

TEST_F(BleDiscovery, WithoutABluetoothServiceTheTaskIsUnavailable) {
  auto& only = start("only", {.adapter = false});
  // Other states on the way, "absent" included, are tolerated; the test fails only if
  // "unavailable" is not reached within the limit.
  EXPECT_TRUE(wait_until([&] { return health_of_ble(only) == "unavailable"; }));
}

}  // namespace
}  // namespace orb::daemon
