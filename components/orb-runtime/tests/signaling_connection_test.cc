// The signaling URL rule, the clearing of the signaling-fed tables with its device
// events, the connectivity status, the punch-back gate and the registration hooks, on a
// started runtime.
#include "orb/runtime/signaling_connection.h"

#include <gtest/gtest.h>

#include "orb/identity/paired_devices.h"
#include "orb/log/capture_sink.h"
#include "runtime_fixture.h"
#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using testing::RuntimeFixture;

// These tests cover the steps around a signaling connection, from building its URL to supplying
// the values it asks for later. After the plain URL table, each test works on a started runtime:
// it fills the device tables or the identity store, calls one function and reads back tables,
// events and log. Table guards are held in small blocks because the function under test takes the
// same locks. Event receivers are subscribed before the call, so that they see what it publishes.
TEST(SignalingUrlFromBase, TurnsTheBaseIntoTheWebSocketUrl) {
  // Every trailing slash is removed before /ws is added, so "8080///" ends in "8080/ws". The
  // scheme is replaced wherever it appears, as the last row shows, and a base without one simply
  // gets the suffix.
  const struct {
    std::string base;
    std::string url;
  } cases[] = {
      {"https://api.example.org/", "wss://api.example.org/ws"},
      {"http://127.0.0.1:8080///", "ws://127.0.0.1:8080/ws"},
      {"api.example.org", "api.example.org/ws"},
      {"", "/ws"},
      {"https://a/http://b", "wss://a/ws://b/ws"},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(signaling_url_from_base(entry.base), entry.url) << entry.base;
}

class SignalingConnectionTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }

  // Builds a table entry whose id and name both come from one byte, so that entries in different
  // tables can stand for the same device.
  DiscoveredDevice device(std::uint8_t first, DeviceSource source, bool own = false) {
    DiscoveredDevice made;
    made.id = id_of(first);
    made.display_name = "device " + std::to_string(first);
    made.source = source;
    made.own_device = own;
    return made;
  }
};

// Device 1 is known both locally and through signaling, device 2 through signaling only. Clearing
// must therefore announce device 1 again with its local source and report only device 2 as lost.
TEST_F(SignalingConnectionTest, ClearingRemoteDevicesTellsWhatIsLeftOfEach) {
  {
    auto local = run(runtime->local_devices.write());
    (*local)[id_of(1)] = device(1, DeviceSource::Local);
  }
  {
    auto remote = run(runtime->remote_devices.write());
    (*remote)[id_of(1)] = device(1, DeviceSource::Remote);
    (*remote)[id_of(2)] = device(2, DeviceSource::Remote);
    auto unavailable = run(runtime->unavailable_devices.write());
    unavailable->insert(id_of(2));
  }
  auto events = runtime->events.subscribe();
  log::ScopedCapture capture;
  run_void(clear_remote_devices(runtime));

  EXPECT_TRUE(run(runtime->remote_devices.read())->empty());
  EXPECT_TRUE(run(runtime->unavailable_devices.read())->empty());
  const auto logged = capture.find("clearing remote devices (signaling disconnect or client swap)");
  ASSERT_EQ(logged.size(), 1u);
  // The count covers the remote entries removed, including device 1, which clients can still see
  // locally.
  EXPECT_EQ(logged[0].field("dropped"), "2");

  // Collected by device id, so the test does not depend on the order in which the two devices are
  // announced.
  std::map<proto::Uuid, std::string> told;
  for (auto event = events.try_recv(); event; event = events.try_recv()) {
    if (const auto* found = std::get_if<proto::ipc_event::DeviceFound>(&*event)) {
      told[found->device.id] = "found " + found->device.source;
    } else if (const auto* lost = std::get_if<proto::ipc_event::DeviceLost>(&*event)) {
      told[lost->device_id] = "lost";
    }
  }
  EXPECT_EQ(told,
            (std::map<proto::Uuid, std::string>{{id_of(1), "found local"}, {id_of(2), "lost"}}));

  // Clearing tables that are already empty still logs, with a count of 0, but publishes no event.
  capture.clear();
  run_void(clear_remote_devices(runtime));
  EXPECT_EQ(capture.find("clearing remote devices (signaling disconnect or client swap)")[0].field(
                "dropped"),
            "0");
  EXPECT_FALSE(events.try_recv().has_value());
}

TEST_F(SignalingConnectionTest, EverySetConnectivityIsPublishedEvenWhenUnchanged) {
  auto events = runtime->events.subscribe();
  run_void(runtime_set_connectivity(runtime, "connecting"));
  run_void(runtime_set_connectivity(runtime, "connecting"));
  EXPECT_EQ(*run(runtime->signaling_status.read()), "connecting");
  // Two equal calls must give two events; dropping the repeat would leave the second round without
  // one.
  for (int round = 0; round < 2; ++round) {
    auto event = events.try_recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(std::get<proto::ipc_event::ConnectivityChanged>(*event).connectivity, "connecting");
  }
}

TEST_F(SignalingConnectionTest, PunchBackIsAllowedForPairedAndSameAccountDevices) {
  // The four ids cover the cases in turn: 1 is paired in the store, 2 is an own device in the
  // remote table, 3 is in that table but neither paired nor own, and 4 is not known at all. Only
  // the first two pass.
  runtime->with_identity_store([](identity::IdentityStore& store) {
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(
        store, proto::uuid_to_string(id_of(1)), std::vector<std::uint8_t>(32, 1)));
  });
  {
    auto remote = run(runtime->remote_devices.write());
    (*remote)[id_of(2)] = device(2, DeviceSource::Remote, true);
    (*remote)[id_of(3)] = device(3, DeviceSource::Remote, false);
  }
  const auto gate = punch_back_gate_hook(runtime);
  EXPECT_TRUE(run(gate(id_of(1))));
  EXPECT_TRUE(run(gate(id_of(2))));
  EXPECT_FALSE(run(gate(id_of(3))));
  EXPECT_FALSE(run(gate(id_of(4))));
}

TEST_F(SignalingConnectionTest, TheHooksAnswerWithTheRuntimesCurrentValues) {
  runtime->with_identity_store([](identity::IdentityStore& store) {
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(
        store, proto::uuid_to_string(id_of(1)), std::vector<std::uint8_t>(32, 1)));
    // This id is no UUID, so the hook has to leave the row out and still return the valid one.
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, "garbled",
                                                              std::vector<std::uint8_t>(32, 2)));
  });
  const auto config = build_signaling_config(runtime, runtime->identity, std::nullopt, "everyone");
  EXPECT_EQ(config.url, signaling_url_from_base(runtime->server_base_url));
  EXPECT_EQ(config.transfer_port, kTransferPort);
  EXPECT_EQ(config.app, std::nullopt);  // the application is "share"
  EXPECT_EQ(run(config.paired_devices()),
            (std::vector<mesh::PairedKey>{{id_of(1), std::vector<std::uint8_t>(32, 1)}}));
  {
    // Changed after the config was built with "everyone". The hook has to read the runtime when it
    // is called, so a value captured at build time would fail the next check.
    auto mode = run(runtime->visibility_mode.lock());
    *mode = "none";
  }
  EXPECT_EQ(run(config.current_visibility()), "none");
  EXPECT_EQ(run(config.session_refresh()), std::nullopt);  // not signed in
}

}  // namespace
}  // namespace orb::runtime
