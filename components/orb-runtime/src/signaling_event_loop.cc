// Turning signaling events into the runtime's tables and the clients' events.
#include "orb/runtime/signaling_event_loop.h"

#include "orb/identity/paired_devices.h"
#include "orb/log/log.h"
#include "orb/proto/base64.h"
#include "orb/runtime/lost_device_record.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/session_refresh.h"
#include "orb/runtime/signaling_connection.h"
#include "orb/runtime/supervised_loop.h"

namespace orb::runtime {
namespace {

namespace event = mesh::signaling_event;

// Paired devices are stored without their name, platform and type; an announcement
// that carries the paired key fills them in.
void backfill_paired_metadata(Runtime& runtime, const mesh::SignalingPeer& peer) {
  const auto id = proto::uuid_to_string(peer.device_id);
  runtime.with_identity_store([&](identity::IdentityStore& store) {
    auto paired = identity::identity_store_get_paired_device(store, id);
    // The caller must have checked that the announcement carries a key, as it is dereferenced
    // here. A peer that is not paired, or whose key differs from the stored one, leaves the store
    // untouched, so an announcement under a known id cannot rename that pairing.
    if (!paired || !*paired || (*paired)->public_key != *peer.public_key) return;
    // A failed write is logged and goes no further; the peer is still listed and announced by the
    // caller.
    auto updated = identity::identity_store_update_paired_metadata(
        store, id, peer.display_name,
        peer.platform ? std::optional<std::string_view>(*peer.platform) : std::nullopt,
        peer.device_type ? std::optional<std::string_view>(*peer.device_type) : std::nullopt);
    if (!updated) {
      log::warn(kRuntimeLogTarget, "failed to backfill paired device metadata from PeerOnline",
                {{"error", updated.error().display()}, {"device_id", id}});
    }
  });
}

// Updates the tables first and sends the event last, so a client that asks for the device list on
// hearing of the peer finds it there. A repeated announcement takes the same path and refreshes
// the entry.
boost::asio::awaitable<void> apply_peer_online(std::shared_ptr<Runtime> runtime,
                                               rt::BroadcastSender<proto::IpcEvent>& events,
                                               mesh::SignalingPeer peer) {
  const auto id = peer.device_id;
  // A server may still hold an earlier session of this device (one from before a
  // rename, say) and announce it; this device is never a peer of its own.
  if (id == runtime->identity.id) {
    log::debug(kRuntimeLogTarget, "ignoring the server's announcement of this device itself");
    co_return;
  }
  {
    // Availability is kept as a set of the unavailable ids, so a peer that becomes available again
    // must be erased from it. This lock is released before the remote table's is taken.
    auto unavailable = co_await runtime->unavailable_devices.write();
    if (peer.available) {
      unavailable->erase(id);
    } else {
      unavailable->insert(id);
    }
  }
  if (peer.public_key) backfill_paired_metadata(*runtime, peer);
  auto record = remote_device_record(peer, runtime->clock->now());
  // Rendered before the record is moved into the table, so the event needs neither the moved-from
  // record nor the lock.
  auto rendered = ipc_device_from_record(record);
  {
    // The assignment replaces the whole record: addresses or a platform missing from the newest
    // announcement do not survive from an earlier one.
    auto remote = co_await runtime->remote_devices.write();
    (*remote)[id] = std::move(record);
  }
  co_await forget_lost_device(runtime, id);
  events.send(proto::ipc_event::DeviceFound{std::move(rendered)});
}

// The peer leaves both tables before the presence event is built, because that event is decided by
// the local table alone. A peer still seen on the local network is therefore sent as found, now
// with its local record.
boost::asio::awaitable<void> apply_peer_offline(std::shared_ptr<Runtime> runtime,
                                                rt::BroadcastSender<proto::IpcEvent>& events,
                                                proto::Uuid id) {
  // Matches the check on the online side: this device was never entered as a peer, so its own
  // offline notice must not be reported as a loss.
  if (id == runtime->identity.id) co_return;
  {
    auto remote = co_await runtime->remote_devices.write();
    remote->erase(id);
  }
  {
    auto unavailable = co_await runtime->unavailable_devices.write();
    unavailable->erase(id);
  }
  co_await note_device_lost(runtime, id, LossOrigin::RemoteOffline);
  events.send(co_await device_presence_event(runtime, id));
}

// Tells clients about the joiner at once, as not paired, and leaves the pairing to a spawned task.
// It does not wait for that task, so the event loop goes on to its next event.
void apply_pin_peer_joined(const std::shared_ptr<Runtime>& runtime,
                           rt::BroadcastSender<proto::IpcEvent>& events, mesh::PinPeer peer) {
  proto::IpcDevice device;
  device.id = peer.device_id;
  device.display_name = peer.display_name;
  device.public_key = proto::base64_standard(peer.public_key);
  device.source = std::string(device_source_as_str(DeviceSource::Remote));
  device.own_device = false;
  device.paired = false;
  // The event gets a copy of the device, since the original is moved into the pairing task below.
  events.send(proto::ipc_event::PinPeerJoined{device, peer.user_id});
  // The service fills the slot before its clients can create a PIN; without it no
  // room of this device can have a joiner to pair with.
  auto task = runtime->pin_pairing_task.get();
  if (!task) {
    log::debug(kRuntimeLogTarget, "no pairing task installed; a PIN room joiner is not paired",
               {{"device_id", proto::uuid_to_string(peer.device_id)}});
    return;
  }
  runtime_spawn(*runtime, (*task)(runtime, events, std::move(peer), std::move(device)));
}

}  // namespace

// Converts without touching the runtime; the caller supplies the time and stores the result.
DiscoveredDevice remote_device_record(const mesh::SignalingPeer& peer, rt::Clock::time_point now) {
  DiscoveredDevice record;
  record.id = peer.device_id;
  record.display_name = peer.display_name;
  // A key of any other length is left out and the record is kept, so the device is still listed
  // but without a key.
  if (peer.public_key && peer.public_key->size() == 32) record.public_key = *peer.public_key;
  for (const auto& text : peer.transfer_addrs) {
    auto address = mesh::socket_address_parse(text);
    // Texts that do not parse and addresses judged unreachable are skipped one by one. With three
    // texts of which one is malformed and one unreachable, the record keeps a single address; the
    // list may also end up empty.
    if (address && mesh::peer_address_reachable(address->address)) record.addresses.push_back(*address);
  }
  record.platform = peer.platform;
  record.device_type = peer.device_type;
  record.last_seen = now;
  record.quic = peer.quic;
  record.own_device = peer.own_device;
  record.source = DeviceSource::Remote;
  return record;
}

// Takes the sender by reference, so the caller must keep it alive until the await completes; the
// event loop holds it in its own frame. An event of a kind not tested here changes nothing.
boost::asio::awaitable<void> signaling_event_apply(std::shared_ptr<Runtime> runtime,
                                                   rt::BroadcastSender<proto::IpcEvent>& events,
                                                   mesh::SignalingEvent signaling) {
  if (std::holds_alternative<event::Disconnected>(signaling)) {
    co_await runtime_set_connectivity(runtime, std::string(kStatusConnecting));
    // Once the connection is down no offline notice can arrive for these peers, so they are
    // dropped now and have to be announced again after the reconnect.
    co_await clear_remote_devices(runtime);
  } else if (std::holds_alternative<event::Reconnected>(signaling)) {
    co_await runtime_set_connectivity(runtime, std::string(kStatusOnline));
    log::info(kRuntimeLogTarget, "signaling reconnected (event)");
    co_await refresh_contacts_cache(runtime);
  } else if (auto* online = std::get_if<event::PeerOnline>(&signaling)) {
    co_await apply_peer_online(runtime, events, std::move(online->peer));
  } else if (auto* offline = std::get_if<event::PeerOffline>(&signaling)) {
    co_await apply_peer_offline(runtime, events, offline->device_id);
  } else if (auto* joined = std::get_if<event::PinPeerJoined>(&signaling)) {
    apply_pin_peer_joined(runtime, events, std::move(joined->peer));
  }
}

boost::asio::awaitable<void> signaling_event_loop(std::shared_ptr<Runtime> runtime,
                                                  rt::BroadcastSender<proto::IpcEvent> events,
                                                  BeatHandle beat,
                                                  rt::BroadcastReceiver<mesh::SignalingEvent> receiver) {
  // Reports readiness only and takes nothing out. The pump races it against the heartbeat tick,
  // and an event removed by the losing side would be lost.
  auto wait = [&receiver] { return receiver.ready(); };
  // Both callables refer to this coroutine's parameters, which stay valid because the pump is
  // awaited below and not spawned.
  auto take = [&]() -> boost::asio::awaitable<bool> {
    auto received = receiver.try_recv();
    if (!received) {
      const auto& error = received.error();
      // A lag means that events were dropped before this reader got to them. The loop logs how
      // many and carries on with those still in the channel.
      if (error.kind == rt::BroadcastRecvError::Kind::Lagged) {
        log::warn(kRuntimeLogTarget, "signaling event channel lagged", {{"skipped", error.missed}});
      }
      if (error.kind == rt::BroadcastRecvError::Kind::Closed) {
        auto status = co_await runtime->signaling_status.write();
        *status = std::string(kStatusServerUnreachable);
        // False tells the pump that the source has ended. The other outcomes return true,
        // including a wake-up that found no event.
        co_return false;
      }
      co_return true;
    }
    co_await signaling_event_apply(runtime, events, std::move(*received));
    co_return true;
  };
  co_await pump_beside_ticks(std::move(beat), std::move(wait), std::move(take), PumpRules{});
}

// The first run takes the receiver that was subscribed before the client was installed, so it sees
// the events queued since then. A later run finds the slot empty and subscribes to whichever
// client is current.
boost::asio::awaitable<void> signaling_forwarder_run(std::shared_ptr<Runtime> runtime,
                                                     rt::BroadcastSender<proto::IpcEvent> events,
                                                     std::shared_ptr<SharedSignalingReceiver> slot,
                                                     BeatHandle beat) {
  std::optional<rt::BroadcastReceiver<mesh::SignalingEvent>> receiver;
  {
    // A plain mutex, so its scope must contain no co_await: a suspended coroutine would keep it
    // locked and might resume on another thread.
    std::lock_guard lock(slot->mutex);
    receiver = std::move(slot->receiver);
    // Moving from an optional leaves it engaged, so without this reset a later run would take the
    // moved-from receiver for a usable one.
    slot->receiver.reset();
  }
  if (!receiver) {
    // The read guard ends with this branch, before the loop starts. Held for longer, it would
    // block install_signaling_client from swapping the slot for as long as the loop runs.
    auto client = co_await runtime->signaling_client.read();
    if (*client == nullptr) {
      watchdog_beat_at(beat);
      co_return;
    }
    receiver = signaling_subscribe(**client);
  }
  co_await signaling_event_loop(std::move(runtime), std::move(events), std::move(beat),
                                std::move(*receiver));
}

}  // namespace orb::runtime
