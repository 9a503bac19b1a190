// The state snapshot of a started runtime: sequence numbers, health, connectivity,
// identity, account state, the devices with their paired flag, the paired list, the
// Wi-Fi name with its 30-second cache, and the modules.
#include "orb/runtime/snapshot.h"

#include <gtest/gtest.h>

#include "fake_module.h"
#include "orb/identity/paired_devices.h"
#include "runtime_fixture.h"
#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using namespace std::chrono_literals;
using testing::FakeModule;
using testing::RuntimeFixture;

// Sets only the id, name and key; the remaining fields keep their defaults, so a paired flag seen
// in a snapshot is worked out when the snapshot is built.
DiscoveredDevice device(std::uint8_t first, std::string name, std::vector<std::uint8_t> key) {
  DiscoveredDevice device;
  device.id = id_of(first);
  device.display_name = std::move(name);
  device.public_key = std::move(key);
  return device;
}

class SnapshotTest : public RuntimeFixture {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a
  // runtime that failed to start.
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  // Each call builds a new snapshot and uses up one sequence number. Tests that check several
  // fields therefore keep one result in `taken` rather than calling again.
  proto::StateSnapshot snapshot() { return run(build_state_snapshot(runtime, modules, runtime)); }

  // Empty unless a test fills it before calling snapshot().
  ModuleMap modules;
};

TEST_F(SnapshotTest, SequenceNumbersStartAtZeroAndCount) {
  EXPECT_EQ(snapshot().seq, 0u);
  EXPECT_EQ(snapshot().seq, 1u);
  EXPECT_EQ(snapshot().seq, 2u);
}

TEST_F(SnapshotTest, TellsTheRuntimeStateOfALocalOnlyDevice) {
  // The clock moves only when told to, which is why the uptime below can be compared with exactly
  // 3 seconds.
  advance(3s);
  const auto taken = snapshot();
  EXPECT_GT(taken.captured_at_ms, 0u);
  EXPECT_EQ(taken.connectivity, "server_unreachable");
  EXPECT_EQ(taken.visibility, "everyone");
  EXPECT_EQ(taken.visibility_expires_in_secs, std::nullopt);
  EXPECT_FALSE(taken.everyone_is_temporary);
  EXPECT_EQ(taken.device_id, runtime->identity.id);
  EXPECT_EQ(taken.display_name, runtime->identity.display_name);
  EXPECT_EQ(taken.auth, (proto::AuthSnapshot{false, std::nullopt, std::nullopt}));
  EXPECT_TRUE(taken.devices.empty());
  EXPECT_TRUE(taken.paired_devices.empty());
  EXPECT_TRUE(taken.pending_sas.empty());
  EXPECT_TRUE(taken.modules.empty());

  EXPECT_EQ(taken.health.uptime_secs, 3u);
  EXPECT_EQ(taken.health.memory_rss_bytes, std::nullopt);
  std::vector<std::string> names;
  for (const auto& entry : taken.health.subsystems)
    names.push_back(entry.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Guards the front() below, which would be undefined on an empty list.
  ASSERT_FALSE(taken.health.subsystems.empty());
  const auto& ble = taken.health.subsystems.front();
  EXPECT_EQ(ble.name, "ble");
  EXPECT_EQ(ble.state, "unavailable");
  ASSERT_TRUE(ble.failure.has_value());
  EXPECT_EQ(ble.failure->code, proto::ErrorCode::SubsystemUnavailable);
  EXPECT_EQ(ble.failure->chain, (std::vector<std::string>{"subsystem 'ble' is unavailable"}));
  EXPECT_TRUE(ble.diagnosis.has_value());
  // Starts at 1 because entry 0 is "ble", the one subsystem expected to be down here.
  for (std::size_t at = 1; at < taken.health.subsystems.size(); ++at) {
    EXPECT_EQ(taken.health.subsystems[at].state, "healthy");
    EXPECT_FALSE(taken.health.subsystems[at].failure.has_value());
  }
}

TEST_F(SnapshotTest, DevicesAreShownPairedOnlyWithThePinnedKey) {
  const std::vector<std::uint8_t> pinned(32, 7);
  {
    // The block ends the write guard's life before the snapshot is taken, so the table is not
    // still held for writing then.
    auto local = run(runtime->local_devices.write());
    (*local)[id_of(1)] = device(1, "same key", pinned);
    (*local)[id_of(2)] = device(2, "other key", std::vector<std::uint8_t>(32, 8));
    (*local)[id_of(3)] = device(3, "not paired", pinned);
  }
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    // Devices 1 and 2 get a pairing record with the key of 7s. Device 2 announces a key of 8s, so
    // its record does not match; device 3 announces the right key but has no record. Only device 1
    // passes both conditions.
    for (std::uint8_t first : {1, 2}) {
      ASSERT_TRUE(identity::identity_store_upsert_paired_device(
          store, proto::uuid_to_string(id_of(first)), pinned));
    }
  });
  const auto taken = snapshot();
  // Keyed by name so that the comparison does not depend on the order of the devices in the
  // snapshot.
  std::map<std::string, bool> paired;
  for (const auto& shown : taken.devices)
    paired[shown.display_name] = shown.paired;
  EXPECT_EQ(paired, (std::map<std::string, bool>{
                        {"not paired", false}, {"other key", false}, {"same key", true}}));
  // Device 2 is listed here although it is shown as unpaired above: the list follows the stored
  // records, not the announced keys. Both records hold the same key, so the check on entry 0 holds
  // in either order.
  ASSERT_EQ(taken.paired_devices.size(), 2u);
  EXPECT_EQ(taken.paired_devices[0].public_key, base64_standard(pinned));
}

TEST_F(SnapshotTest, TheWifiNameIsLookedUpAtMostOnceEvery30Seconds) {
  set_wifi("home network");
  EXPECT_EQ(snapshot().network_ssid, "home network");
  // The network is gone from here on, so any later "home network" can only come from the cache.
  set_wifi(std::nullopt);
  EXPECT_EQ(snapshot().network_ssid, "home network");
  EXPECT_EQ(wifi_probes(), 1);
  advance(29s);
  EXPECT_EQ(snapshot().network_ssid, "home network");
  EXPECT_EQ(wifi_probes(), 1);
  // The name is now exactly 30 seconds old, and that already counts as expired: 29 seconds gave
  // the cached name, 30 brings the second probe.
  advance(1s);
  EXPECT_EQ(snapshot().network_ssid, std::nullopt);
  EXPECT_EQ(snapshot().network_ssid, std::nullopt);  // none is cached like a name
  EXPECT_EQ(wifi_probes(), 2);
}

TEST_F(SnapshotTest, PendingWordConfirmationsAreListed) {
  // `answer` stays in scope to the end of the test, which keeps the receiving half alive while the
  // entry is pending.
  auto [reply, answer] = rt::oneshot<bool>();
  {
    auto pending = run(runtime->pending_confirmations.write());
    pending->emplace(id_of(9),
                     PendingWordConfirmation{{"apple", "river", "stone"}, std::move(reply)});
  }
  const auto taken = snapshot();
  ASSERT_EQ(taken.pending_sas.size(), 1u);
  EXPECT_EQ(taken.pending_sas[0].peer_device_id, id_of(9));
  EXPECT_EQ(taken.pending_sas[0].words, (std::vector<std::string>{"apple", "river", "stone"}));
}

TEST_F(SnapshotTest, ModulesAppearInNameOrder) {
  const proto::IpcResponse ok = proto::ipc_response::Ok{};
  // Added in neither name order nor its reverse, so the order checked below cannot be that of
  // insertion.
  modules["share"] = std::make_shared<FakeModule>("share", ok, proto::JsonValue(1));
  // A module whose state is nullopt is left out of the snapshot, hence two entries from three
  // modules.
  modules["paste"] = std::make_shared<FakeModule>("paste", ok, std::nullopt);
  modules["camera"] = std::make_shared<FakeModule>("camera", ok, proto::JsonValue(2));
  const auto taken = snapshot();
  ASSERT_EQ(taken.modules.size(), 2u);
  EXPECT_EQ(taken.modules[0].module, "camera");
  EXPECT_EQ(taken.modules[1].module, "share");
}

}  // namespace
}  // namespace orb::runtime
