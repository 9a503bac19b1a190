// Signaling events over a started runtime: what an announcement puts in the remote
// table (and what it must not), losses, a disconnect, and a peer joining a PIN room.
#include "orb/runtime/signaling_event_loop.h"

#include <gtest/gtest.h>

#include "orb/identity/paired_devices.h"
#include "orb/log/capture_sink.h"
#include "orb/runtime/runtime.h"
#include "runtime_fixture.h"
#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using testing::RuntimeFixture;
namespace event = mesh::signaling_event;

// These tests feed signaling events into a started runtime one at a time and check both effects of
// each: the change in the device tables and the events sent to clients. A small peer built from
// one byte is the usual input. The fixture applies an event, lets the context settle and then
// drains the receiver it subscribed after the start, so a test sees only what its own events
// caused. Draining also discards, and a test does so between steps to keep the counts exact.
mesh::SignalingPeer peer_of(std::uint8_t first) {
  mesh::SignalingPeer peer;
  peer.device_id = id_of(first);
  peer.display_name = "Phone";
  peer.platform = "linux";
  return peer;
}

class SignalingEventLoopTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_runtime());
    events.emplace(runtime->events.subscribe());
  }

  // Settling afterwards lets work that the event set off finish, so the checks that follow see its
  // final state.
  void apply(mesh::SignalingEvent signaling) {
    auto sender = runtime->events;
    run_void(signaling_event_apply(runtime, sender, std::move(signaling)));
    settle();
  }

  // Empties the receiver, so a second call returns only what was published since the first. Some
  // tests call it just for that effect.
  std::vector<proto::IpcEvent> published() {
    std::vector<proto::IpcEvent> seen;
    for (auto next = events->try_recv(); next; next = events->try_recv()) seen.push_back(*next);
    return seen;
  }

  // Returns a copy, so the read lock is released on return and the next event can change the
  // table.
  std::optional<DiscoveredDevice> remote(std::uint8_t first) {
    auto table = run(runtime->remote_devices.read());
    const auto found = table->find(id_of(first));
    if (found == table->end()) return std::nullopt;
    return found->second;
  }

  // Optional because there is nothing to subscribe to until the runtime has started.
  std::optional<rt::BroadcastReceiver<proto::IpcEvent>> events;
};

TEST(RemoteDeviceRecord, KeepsOnlyDialableAddressesAndWholeKeys) {
  const struct {
    const char* name;
    std::optional<std::vector<std::uint8_t>> key;
    std::vector<std::string> addresses;
    std::size_t key_size;
    std::vector<std::string> kept;
  } cases[] = {
      {"a 32-byte key and good addresses", std::vector<std::uint8_t>(32, 1),
       {"198.18.0.11:5000", "[fd00::11]:5000"}, 32, {"198.18.0.11:5000", "[fd00::11]:5000"}},
      {"a short key counts as none", std::vector<std::uint8_t>(31, 1), {}, 0, {}},
      {"a long key counts as none", std::vector<std::uint8_t>(33, 1), {}, 0, {}},
      {"unspecified, multicast and loopback are dropped", std::nullopt,
       {"0.0.0.0:5000", "224.0.0.251:5353", "127.0.0.1:5000", "[::1]:5000", "[::]:5000",
        "[ff02::1]:5000", "10.0.0.2:5000"},
       0, {"10.0.0.2:5000"}},
      {"texts that are no socket address are dropped", std::nullopt,
       {"phone", "10.0.0.2", "10.0.0.2:port", "[fd00::1]", "10.0.0.3:7"}, 0, {"10.0.0.3:7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = peer_of(1);
    peer.public_key = c.key;
    peer.transfer_addrs = c.addresses;
    const auto record = remote_device_record(peer, rt::Clock::time_point{});
    EXPECT_EQ(record.public_key.size(), c.key_size);
    std::vector<std::string> kept;
    for (const auto& address : record.addresses) kept.push_back(socket_address_text(address));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(record.source, DeviceSource::Remote);
  }
}

TEST_F(SignalingEventLoopTest, OnlineOfflineAndDisconnectKeepTheTablesAndTellClients) {
  auto peer = peer_of(1);
  // An unavailable peer is still listed and announced; it is only marked in a second table, by its
  // id.
  peer.available = false;
  apply(event::PeerOnline{peer});
  ASSERT_TRUE(remote(1));
  EXPECT_EQ(run(runtime->unavailable_devices.read())->count(id_of(1)), 1u);
  auto seen = published();
  ASSERT_EQ(seen.size(), 1u);
  const auto& found = std::get<proto::ipc_event::DeviceFound>(seen[0]);
  EXPECT_EQ(found.device.source, "remote");
  EXPECT_EQ(found.device.platform, "linux");

  peer.available = true;
  // Announcing the same peer again, now available, must remove the mark that the first
  // announcement set.
  apply(event::PeerOnline{peer});
  EXPECT_EQ(run(runtime->unavailable_devices.read())->count(id_of(1)), 0u);
  // Discards the events of the second announcement so that the next count covers the loss alone.
  published();

  apply(event::PeerOffline{id_of(1)});
  EXPECT_FALSE(remote(1));
  seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<proto::ipc_event::DeviceLost>(seen[0]).device_id, id_of(1));

  apply(event::PeerOnline{peer_of(2)});
  published();
  apply(event::Disconnected{});
  EXPECT_FALSE(remote(2));
  seen = published();
  // The order matters here: clients first hear that the connection is being retried and then that
  // the device is gone.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<proto::ipc_event::ConnectivityChanged>(seen[0]).connectivity, "connecting");
  EXPECT_EQ(std::get<proto::ipc_event::DeviceLost>(seen[1]).device_id, id_of(2));

  apply(event::Reconnected{});
  seen = published();
  // Only the first event is fixed after a reconnect, so further events may follow it.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::get<proto::ipc_event::ConnectivityChanged>(seen[0]).connectivity, "online");
  EXPECT_EQ(*run(runtime->signaling_status.read()), "online");
}

TEST_F(SignalingEventLoopTest, AnAnnouncementOfThisDeviceItselfListsNothing) {
  mesh::SignalingPeer self;
  self.device_id = runtime->identity.id;
  // The name differs on purpose: the device has to be recognised by its id, not by what it is
  // called.
  self.display_name = "This device, as it was named before";
  apply(event::PeerOnline{self});
  EXPECT_TRUE(run(runtime->remote_devices.read())->empty());
  EXPECT_TRUE(published().empty());
  // The loss is silent too, since clients were not told of a device that could now disappear.
  apply(event::PeerOffline{self.device_id});
  EXPECT_TRUE(published().empty());
}

TEST_F(SignalingEventLoopTest, AnnouncedMetadataFillsAPairedDeviceOnlyWithItsOwnKey) {
  const std::vector<std::uint8_t> key(32, 0x42);
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    // Both devices are paired under the same key and without a name. Device 1 then announces that
    // key and device 2 a different one, so only the key decides whose name and platform are
    // stored.
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, proto::uuid_to_string(id_of(1)), key));
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, proto::uuid_to_string(id_of(2)), key));
  });
  auto matching = peer_of(1);
  matching.public_key = key;
  apply(event::PeerOnline{matching});
  auto other = peer_of(2);
  other.public_key = std::vector<std::uint8_t>(32, 0x43);
  apply(event::PeerOnline{other});
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    auto first = identity::identity_store_get_paired_device(store, proto::uuid_to_string(id_of(1)));
    // Two layers are checked: that the read succeeded and that it found a row.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->display_name, "Phone");
    EXPECT_EQ((*first)->platform, "linux");
    auto second = identity::identity_store_get_paired_device(store, proto::uuid_to_string(id_of(2)));
    ASSERT_TRUE(second && *second);
    // The name is still unset, so an announcement under another key has not written to the paired
    // record.
    EXPECT_EQ((*second)->display_name, std::nullopt);
  });
}

// The forwarder tells the clients first, then hands the joiner to the installed
// creator's task; without one installed the joiner is only announced.
TEST_F(SignalingEventLoopTest, APeerJoiningAPinRoomGoesToTheInstalledPairingTask) {
  mesh::PinPeer peer{id_of(5), "Tablet", std::vector<std::uint8_t>(32, 7), id_of(6), false};
  apply(event::PinPeerJoined{peer});
  settle();
  // Exactly one event is published without a task installed, and reading it here empties the
  // receiver for the second half.
  ASSERT_EQ(published().size(), 1u);

  // Shared between the test and the installed function, so the list stays valid for whichever of
  // them lives longer.
  auto handed = std::make_shared<std::vector<std::pair<mesh::PinPeer, proto::IpcDevice>>>();
  runtime_set_pin_pairing_task(
      *runtime, [handed](std::shared_ptr<Runtime>, rt::BroadcastSender<proto::IpcEvent>,
                         mesh::PinPeer joiner, proto::IpcDevice device) -> boost::asio::awaitable<void> {
        handed->emplace_back(std::move(joiner), std::move(device));
        co_return;
      });
  apply(event::PinPeerJoined{peer});
  settle();
  const auto seen = published();
  ASSERT_EQ(seen.size(), 1u);
  const auto& joined = std::get<proto::ipc_event::PinPeerJoined>(seen[0]);
  EXPECT_EQ(joined.peer.display_name, "Tablet");
  EXPECT_EQ(joined.peer.source, "remote");
  EXPECT_FALSE(joined.peer.paired);
  EXPECT_EQ(joined.peer_user_id, id_of(6));
  ASSERT_EQ(handed->size(), 1u);
  EXPECT_EQ(handed->front().first, peer);
  // The task receives the same device description that clients were shown, so both sides speak of
  // the joiner in the same terms.
  EXPECT_EQ(handed->front().second, joined.peer);
}

}  // namespace
}  // namespace orb::runtime
