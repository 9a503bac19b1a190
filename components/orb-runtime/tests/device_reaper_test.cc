// The device reaper on a started runtime: local devices silent for longer than the
// health policy's TTL go, with device_lost; remote devices and fresh ones stay.
#include "orb/runtime/device_reaper.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "runtime_fixture.h"
#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using namespace std::chrono_literals;
using testing::RuntimeFixture;

class DeviceReaperTest : public RuntimeFixture {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a runtime
  // that did not start.
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  // Writes straight into the tables, past the event loop, so a test can choose any last_seen. The
  // sighting goes in as well, because the reaper has to clear a device from both tables and the
  // test checks both.
  void put_local(std::uint8_t first, rt::Clock::time_point seen) {
    DiscoveredDevice device;
    device.id = id_of(first);
    device.last_seen = seen;
    auto local = run(runtime->local_devices.write());
    (*local)[device.id] = device;
    auto sources = run(runtime->local_device_sources.write());
    (*sources)[device.id][DiscoveryMechanism::Mdns] = SourceSighting{};
  }
};

TEST_F(DeviceReaperTest, ExpiredLocalDevicesAreRemovedAndReported) {
  // The limit is read from the policy, so the cases below follow a change of its value. They sit
  // one millisecond apart around it and pin the comparison as strictly older than the TTL.
  const auto ttl = std::chrono::milliseconds(proto::health_policy().local_device_ttl_ms);
  const auto now = clock->now();
  put_local(1, now - ttl);        // exactly the TTL: stays
  put_local(2, now - ttl - 1ms);  // older: goes
  put_local(3, now - ttl - 1h);   // goes
  put_local(4, now + 1s);         // seen "later than now": age 0
  {
    auto remote = run(runtime->remote_devices.write());
    DiscoveredDevice device;
    device.id = id_of(5);
    device.source = DeviceSource::Remote;
    (*remote)[device.id] = device;
  }
  // Subscribed before the reaper runs, so that the events it publishes reach this receiver.
  auto events = runtime->events.subscribe();
  log::ScopedCapture capture;
  const auto removed = run(reap_expired_local_devices(runtime, ttl));
  EXPECT_EQ(removed, (std::vector<proto::Uuid>{id_of(2), id_of(3)}));

  // This copies the table, so the checks below work on a snapshot and hold nothing open.
  const auto local = *run(runtime->local_devices.read());
  EXPECT_EQ(local.size(), 2u);
  EXPECT_TRUE(local.contains(id_of(1)));
  EXPECT_FALSE(run(runtime->local_device_sources.read())->contains(id_of(2)));
  EXPECT_EQ(run(runtime->remote_devices.read())->size(), 1u);

  std::vector<proto::Uuid> lost;
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    // std::get throws for another kind of event, so the loop also proves that nothing but losses
    // was published.
    lost.push_back(std::get<proto::ipc_event::DeviceLost>(*event).device_id);
  }
  EXPECT_EQ(lost, removed);
  const auto logged = capture.find("local device reaped (last_seen exceeded TTL backstop)");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "orb_runtime::device_reaper");
  EXPECT_EQ(logged[0].field("device_id"), proto::uuid_to_string(id_of(2)));
}

TEST_F(DeviceReaperTest, TheRunningReaperRemovesASilentDeviceWithinOneTick) {
  const auto ttl = std::chrono::milliseconds(proto::health_policy().local_device_ttl_ms);
  put_local(1, clock->now());
  // The age is now exactly the TTL, which is still allowed, so the device must be there however
  // often the reaper has run.
  advance(ttl);
  EXPECT_TRUE(run(runtime->local_devices.read())->contains(id_of(1)));
  // The further step takes the age past the TTL and leaves room for one more tick of the reaper,
  // with a second to spare.
  advance(std::chrono::milliseconds(proto::health_policy().ping_interval_ms) + 1s);
  EXPECT_FALSE(run(runtime->local_devices.read())->contains(id_of(1)));
}

}  // namespace
}  // namespace orb::runtime
