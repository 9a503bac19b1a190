/*
 * Drives BluezPlatform against fake BlueZ daemons, each on a bus of its own, that share one air,
 * so what one machine publishes another can find and read. The fixture builds a machine, and its
 * helpers open the adapter before they publish or scan, an order the platform's users keep too.
 * The tests then compare what the fake has recorded, or what the scan's callbacks counted, with
 * what is expected. Coroutines run on one context, and repeated reports follow a manual clock that
 * the tests advance.
 */
#include "discovery/ble/bluez_platform.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "orb/mesh/discovery/ble/ble_address.h"
#include "orb/mesh/discovery/ble/identity_payload.h"
#include "orb/rt/test_support.h"
#include "support/fake_bluez.h"
#include "support/context_runner.h"

namespace orb::mesh::ble {
namespace {

namespace asio = boost::asio;
using test::FakeAir;
using test::FakeBluez;
using test::FakeBluezOptions;

// One machine's side of the backend: a bus connection to its fake and the platform.
struct Side {
  std::unique_ptr<FakeBluez> fake;
  std::shared_ptr<dbus::Bus> bus;
  std::unique_ptr<BluezPlatform> platform;
  // How many times the scan reported each address; tests wait for a count to appear or to grow.
  std::map<BleAddress, int> received;
  // Counts the calls of the stop callback, so that a second notice shows as 2.
  int stopped = 0;
};

class BluezPlatformTest : public ::testing::Test {
 protected:
  Side& machine(FakeBluezOptions options = {}) {
    auto fake = air_->machine(std::move(options));
    EXPECT_TRUE(fake) << fake.error();
    auto side = std::make_unique<Side>();
    side->fake = std::move(*fake);
    auto bus = dbus::Bus::open(context_.get_executor(), side->fake->bus_address());
    EXPECT_TRUE(bus) << bus.error().display();
    side->bus = *bus;
    side->platform = std::make_unique<BluezPlatform>(side->bus, clock_);
    // Held by pointer: the scan's callbacks and the tests keep references to a Side while further
    // machines are added.
    sides_.push_back(std::move(side));
    return *sides_.back();
  }

  // The platforms go first, with their buses still open, because withdrawing a registration takes
  // calls over the bus. Settling lets those calls out, and aborting the sleepers ends waits on the
  // manual clock. Only then are the buses closed.
  void TearDown() override {
    for (auto& side : sides_) side->platform.reset();
    settle();
    clock_->abort_sleepers();
    settle();
    for (auto& side : sides_) {
      if (side->bus) side->bus->close();
    }
    settle();
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return runner_.run(std::move(body));
  }
  bool run_until(const std::function<bool()>& check) { return runner_.run_until(check); }
  void settle() { runner_.settle(); }

  // Folds failure and both kinds of success into one text, so that a table row needs a single
  // expected string.
  std::string open_text(Side& side) {
    auto opened = run(side.platform->open_adapter());
    if (!opened) return opened.error().display();
    return opened->peripheral ? "peripheral" : "central only";
  }

  // Opening the adapter comes first, as the scan runs on the adapter it found. The callbacks hold
  // the Side by reference, which stays good because TearDown releases the platform while the Side
  // still exists. An ASSERT here leaves the helper and not the calling test.
  void scan(Side& side) {
    ASSERT_TRUE(run(side.platform->open_adapter()));
    auto started = run(side.platform->start_scan(
        {.received = [&side](BleAddress address) { ++side.received[address]; }, .stopped = [&side] { ++side.stopped; }}));
    ASSERT_TRUE(started) << started.error().display();
  }

  void publish(Side& side, std::vector<std::uint8_t> record) {
    ASSERT_TRUE(run(side.platform->open_adapter()));
    auto published = run(side.platform->publish(std::move(record)));
    ASSERT_TRUE(published) << published.error();
  }

  BleAddress address_of(const Side& side) { return *ble_address_parse(side.fake->address()); }

  // Before the context, so destroyed after it and with it every slot it still holds.
  std::list<asio::cancellation_signal> cancels_;
  asio::io_context context_;
  test::ContextRunner runner_{context_};
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<FakeAir> air_ = FakeAir::create();
  // Declared after the context, the clock and the air, so a platform or bus still held is
  // destroyed before what it works on.
  std::vector<std::unique_ptr<Side>> sides_;
};

// The letters repeat every 26 bytes while the fake hands out pieces of 22, so neighbouring pieces
// differ: the first starts with 'a', the second with 'w', the third with 's'. A piece repeated or
// put in the wrong place therefore changes the record.
std::vector<std::uint8_t> record_of_length(std::size_t length) {
  std::vector<std::uint8_t> record(length);
  for (std::size_t i = 0; i < length; ++i) record[i] = static_cast<std::uint8_t>('a' + i % 26);
  return record;
}

TEST_F(BluezPlatformTest, AdapterChecksAnswerTheStepsText) {
  struct Case {
    const char* name;
    FakeBluezOptions options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no adapter", {.adapter = false}, "bluetooth error: no Bluetooth adapter: org.bluez lists no adapter"},
      {"no LE", {.low_energy = false}, "bluetooth error: adapter has no LE support"},
      {"peripheral role", {}, "peripheral"},
      {"central with instances", {.roles = {"central"}, .supported_instances = 2}, "peripheral"},
      {"central without instances", {.roles = {"central"}, .supported_instances = 0}, "central only"},
  };
  // Either sign is enough for the peripheral role: the role itself, or room for advertisements. A
  // "central" with 2 instances counts as peripheral, with 0 as central only.
  for (const auto& c : cases) EXPECT_EQ(open_text(machine(c.options)), c.expected) << c.name;

  Side& gone = machine();
  gone.fake->leave_bus();
  // Compares the 82 characters up to the error's name; what follows is the bus's own wording.
  EXPECT_EQ(open_text(gone).substr(0, 82),
            "bluetooth error: no Bluetooth adapter: org.freedesktop.DBus.Error.ServiceUnknown: ");
}

TEST_F(BluezPlatformTest, ScanSetsTheFilterThenStartsDiscovery) {
  Side& side = machine();
  scan(side);
  const auto record = side.fake->record();
  // The filter has to be in place before discovery starts, or the scan would begin with BlueZ's
  // default one. The whole list is compared, so an extra recorded call fails as well.
  EXPECT_EQ(record.calls, (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));
  // DuplicateData asks BlueZ to pass on repeated advertisements, and the UUID and transport narrow
  // the scan to this service over low energy.
  EXPECT_EQ(record.discovery_filter,
            (dbus::PropertyMap{{"UUIDs", std::vector<std::string>{std::string(kBleServiceUuid)}},
                               {"Transport", std::string("le")},
                               {"DuplicateData", true}}));
}

TEST_F(BluezPlatformTest, PublishRegistersOneReadOnlyCharacteristicAndItsAdvertisement) {
  Side& side = machine();
  publish(side, record_of_length(10));
  const auto record = side.fake->record();
  ASSERT_TRUE(record.application);
  std::vector<std::string> services, characteristics;
  // The application is a tree of objects by path, each with its interfaces. The service has to
  // come before its characteristic here, since the characteristic's Service property is compared
  // with the path already collected.
  for (const auto& [path, interfaces] : *record.application) {
    if (auto found = interfaces.find("org.bluez.GattService1"); found != interfaces.end()) {
      EXPECT_EQ(dbus::property<std::string>(found->second, "UUID"), std::string(kBleServiceUuid));
      EXPECT_EQ(dbus::property<bool>(found->second, "Primary"), true);
      services.push_back(path);
    }
    if (auto found = interfaces.find("org.bluez.GattCharacteristic1"); found != interfaces.end()) {
      EXPECT_EQ(dbus::property<std::string>(found->second, "UUID"), std::string(kBleIdentityCharUuid));
      EXPECT_EQ(dbus::property<std::vector<std::string>>(found->second, "Flags"), std::vector<std::string>{"read"});
      characteristics.push_back(path);
      ASSERT_EQ(services.size(), 1u);
      EXPECT_EQ(dbus::property<dbus::ObjectPath>(found->second, "Service"), dbus::ObjectPath{services[0]});
    }
  }
  EXPECT_EQ(services.size(), 1u);
  EXPECT_EQ(characteristics.size(), 1u);
  ASSERT_TRUE(record.advertisement);
  // Compared as a whole, so a property added to the advertisement fails the test too.
  EXPECT_EQ(*record.advertisement,
            (dbus::PropertyMap{{"Type", std::string("peripheral")},
                               {"ServiceUUIDs", std::vector<std::string>{std::string(kBleServiceUuid)}},
                               {"Discoverable", true}}));
}

TEST_F(BluezPlatformTest, RefusedRegistrationsLeaveNothingRegistered) {
  Side& application = machine({.refuse_application = true});
  ASSERT_TRUE(run(application.platform->open_adapter()));
  // The application is registered first. When that is refused, the advertisement must not be left
  // on the air without a record behind it.
  EXPECT_EQ(run(application.platform->publish(record_of_length(4))).error(),
            "RegisterApplication: org.bluez.Error.Failed: application refused");
  EXPECT_FALSE(application.fake->record().advertisement);

  Side& advertisement = machine({.refuse_advertisement = true});
  ASSERT_TRUE(run(advertisement.platform->open_adapter()));
  EXPECT_EQ(run(advertisement.platform->publish(record_of_length(4))).error(),
            "RegisterAdvertisement: org.bluez.Error.Failed: advertisement refused");
  const auto record = advertisement.fake->record();
  EXPECT_FALSE(record.application);
  // Here the first step had succeeded, so it has to be undone: the last call BlueZ sees takes the
  // application back.
  EXPECT_EQ(record.calls.back(), "UnregisterApplication");
}

TEST_F(BluezPlatformTest, AnotherMachinesRecordReadsBackWholeAcrossOffsetPieces) {
  // 22-byte pieces: a record of 300 bytes, and one that ends exactly on a piece.
  for (const std::size_t length : {300u, 44u}) {
    // New machines for each length. Those of the first pass stay on the air, which is why the wait
    // below looks for this owner's address and not for just anyone's.
    Side& owner = machine();
    Side& reader = machine();
    const auto record = record_of_length(length);
    // 300 bytes are 13 full pieces and one of 14, so a short piece marks the end. 44 bytes are
    // exactly two full pieces, and the reader has to find the end without a short one.
    publish(owner, record);
    scan(reader);
    ASSERT_TRUE(run_until([&] { return reader.received.count(address_of(owner)) > 0; }));
    auto device = run(reader.platform->open_device(address_of(owner)));
    ASSERT_TRUE(device) << device.error();
    auto read = run((*device)->read_identity());
    // Closed before the result is judged, so a failed check doesn't leave the link open; the count
    // below expects that one disconnect.
    run((*device)->close());
    ASSERT_TRUE(std::holds_alternative<resolve_read::Bytes>(read)) << length;
    EXPECT_EQ(std::get<resolve_read::Bytes>(read).value, record) << length;
    EXPECT_EQ(reader.fake->record().disconnects, 1);
  }
}

TEST_F(BluezPlatformTest, ReadPastTheEndOfTheRecordIsAnInvalidOffset) {
  Side& owner = machine();
  publish(owner, record_of_length(30));
  // A second connection on the owner's bus plays BlueZ's part and calls the published
  // characteristic directly, so offsets can be asked for that a normal read would not reach.
  auto peer = dbus::Bus::open(context_.get_executor(), owner.fake->bus_address());
  ASSERT_TRUE(peer);
  // The characteristic's path as the application listed it to its fake.
  std::string path;
  const auto record = owner.fake->record();
  for (const auto& [object, interfaces] : *record.application) {
    if (interfaces.count("org.bluez.GattCharacteristic1")) path = object;
  }
  auto read_at = [&](std::uint16_t offset) {
    return run([&]() -> asio::awaitable<std::string> {
      auto call = (*peer)->method_call(owner.bus->unique_name(), path, "org.bluez.GattCharacteristic1", "ReadValue");
      (void)dbus::append_properties(*call, {{"offset", offset}});
      auto reply = co_await (*peer)->call(std::move(*call));
      if (!reply) co_return reply.error().name;
      const void* data = nullptr;
      std::size_t size = 0;
      sd_bus_message_read_array(reply->get(), 'y', &data, &size);
      co_return std::to_string(size) + " bytes";
    }());
  };
  // The owner answers with all that remains from the offset, here the full 30 bytes; the cut into
  // pieces of 22 is the fake's doing. From 22 there are 30 - 22 = 8 left.
  EXPECT_EQ(read_at(0), "30 bytes");
  EXPECT_EQ(read_at(22), "8 bytes");
  // An offset equal to the length is valid and empty, which is what a reader meets after a last
  // full piece. One past it is an error.
  EXPECT_EQ(read_at(30), "0 bytes");
  EXPECT_EQ(read_at(31), "org.bluez.Error.InvalidOffset");
  (*peer)->close();
}

TEST_F(BluezPlatformTest, ServiceWithoutTheCharacteristicReadsNothing) {
  Side& owner = machine({.hide_characteristic = true});
  Side& reader = machine();
  publish(owner, record_of_length(8));
  scan(reader);
  ASSERT_TRUE(run_until([&] { return reader.received.count(address_of(owner)) > 0; }));
  auto device = run(reader.platform->open_device(address_of(owner)));
  ASSERT_TRUE(device);
  auto read = run((*device)->read_identity());
  run((*device)->close());
  // A device that has the service but not the characteristic is told apart from a read that
  // failed.
  EXPECT_TRUE(std::holds_alternative<resolve_read::Nothing>(read));
}

TEST_F(BluezPlatformTest, AnUnknownAddressDoesNotOpen) {
  Side& side = machine();
  // The adapter is open and scanning, so the refusal is about the address alone.
  scan(side);
  EXPECT_EQ(run(side.platform->open_device(0x0A0B0C0D0E0F)).error(), "BlueZ holds no device 0A:0B:0C:0D:0E:0F");
}

TEST_F(BluezPlatformTest, HeldAdvertiserIsReportedAgainEachPeriod) {
  Side& owner = machine();
  Side& reader = machine();
  publish(owner, record_of_length(8));
  scan(reader);
  const BleAddress address = address_of(owner);
  ASSERT_TRUE(run_until([&] { return reader.received.count(address) > 0; }));
  // BlueZ says nothing more of an unchanged advertiser; the period does.
  for (int period = 0; period < 3; ++period) {
    // Taken anew for each period, so the report that ends one wait can't satisfy the next.
    const int before = reader.received[address];
    clock_->advance(kBluezReReportPeriod);
    ASSERT_TRUE(run_until([&] { return reader.received[address] > before; })) << period;
  }
}

TEST_F(BluezPlatformTest, EachStopSignalEndsTheScanOnce) {
  // Five ways for a scan to end from outside, from discovery alone stopping to the whole bus going
  // away. Each must reach the same callback.
  const std::vector<std::pair<const char*, std::function<void(FakeBluez&)>>> signals = {
      {"discovery stopped", [](FakeBluez& fake) { fake.stop_discovery(); }},
      {"power off", [](FakeBluez& fake) { fake.power_off(); }},
      {"adapter removed", [](FakeBluez& fake) { fake.remove_adapter(); }},
      {"org.bluez left", [](FakeBluez& fake) { fake.leave_bus(); }},
      {"bus exit", [](FakeBluez& fake) { fake.exit_bus(); }},
  };
  for (const auto& [name, signal] : signals) {
    Side& side = machine();
    scan(side);
    EXPECT_EQ(side.stopped, 0) << name;
    signal(*side.fake);
    EXPECT_TRUE(run_until([&] { return side.stopped > 0; })) << name;
    // Gives a second notice time to arrive; without it the count of 1 would be read too early to
    // mean "once".
    settle();
    EXPECT_EQ(side.stopped, 1) << name;
  }
}

TEST_F(BluezPlatformTest, StopWithdrawsEverythingAndAStartRegistersAgain) {
  Side& side = machine();
  publish(side, record_of_length(8));
  scan(side);
  run(side.platform->stop());
  auto record = side.fake->record();
  EXPECT_FALSE(record.application);
  EXPECT_FALSE(record.advertisement);
  // Discovery is stopped by a call of its own, besides the two registrations being withdrawn.
  EXPECT_EQ(std::count(record.calls.begin(), record.calls.end(), "StopDiscovery"), 1);

  // The same platform is used again, so stop must not leave it in a state that refuses a new
  // publish or scan.
  publish(side, record_of_length(8));
  scan(side);
  record = side.fake->record();
  EXPECT_TRUE(record.application);
  EXPECT_TRUE(record.advertisement);
}

// BlueZ takes an advertisement before it answers: a publish that ends before the
// answer, cancelled or with its platform released, still has it taken back.
TEST_F(BluezPlatformTest, APublishEndedBeforeBlueZAnswersLeavesNothingRegistered) {
  for (const bool released : {false, true}) {
    Side& side = machine({.hang_advertisement = true});
    ASSERT_TRUE(run(side.platform->open_adapter()));
    // Outlives the hung publish, which lets go of its slot only at the end of the test.
    auto& cancel = cancels_.emplace_back();
    // Spawned with a cancellation slot, since running it to its end would wait for an answer that
    // the fake withholds.
    asio::co_spawn(context_, side.platform->publish(record_of_length(8)),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Waits until the fake holds the advertisement although it hasn't answered. Ending the publish
    // any sooner would leave nothing to take back, and the test would prove nothing.
    ASSERT_TRUE(run_until([&] { return side.fake->record().advertisement.has_value(); })) << released;
    if (released) {
      // The platform goes while its publish is still waiting, so the clean-up can't count on the
      // platform being there.
      side.platform.reset();
    } else {
      // Settling lets the cancelled publish unwind before stop is run, so the two don't overlap.
      cancel.emit(asio::cancellation_type::terminal);
      settle();
      run(side.platform->stop());
    }
    // Polled for, because the withdrawal travels over the bus after the publish has ended. A
    // failure prints the calls BlueZ received, which shows the step that is missing.
    EXPECT_TRUE(run_until([&] {
      const auto record = side.fake->record();
      return !record.application && !record.advertisement;
    })) << released << ": " << ::testing::PrintToString(side.fake->record().calls);
  }
}

TEST_F(BluezPlatformTest, ReleasingThePlatformWithdrawsItsRegistrations) {
  Side& side = machine();
  publish(side, record_of_length(8));
  // A destructor can't wait for BlueZ's answers, so the withdrawal finishes while the context runs
  // on; the bus is still held by the Side and stays open for it.
  side.platform.reset();
  EXPECT_TRUE(run_until([&] {
    const auto record = side.fake->record();
    return !record.application && !record.advertisement;
  }));
}

}  // namespace
}  // namespace orb::mesh::ble
