/*
 * Serves PIN room requests and runs the pairing that follows on each side. The creating device
 * keeps its PIN in the runtime's active_pin until pin_pairing_task takes it and acts as initiator.
 * The joining device answers its request at once and leaves the exchange to a spawned
 * ipc_pin_join_pairing, as responder. Both tasks pass the result of the exchange to
 * report_outcome, so success or failure reaches listeners as a PinPairingResult event and not in
 * the reply to the request.
 */
#include "orb/pairing/pin_rooms.h"

#include "orb/identity/pinned_keys.h"
#include "orb/log/log.h"
#include "orb/pairing/pake_exchange.h"
#include "orb/proto/base64.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/signaling_connection.h"

namespace orb::pairing {
namespace {

namespace asio = boost::asio;

// Returns a shared copy, which keeps the client alive even if the slot is changed later. It is
// null when no client is installed, so callers check before using it.
asio::awaitable<std::shared_ptr<mesh::SignalingClient>> live_client(runtime::Runtime& runtime) {
  auto slot = co_await runtime.signaling_client.read();
  co_return *slot;
}

asio::awaitable<proto::IpcResponse> room_failure(std::shared_ptr<runtime::Runtime> runtime,
                                                 std::string_view prefix,
                                                 const mesh::MeshError& error) {
  auto text = error.display();
  std::vector<std::string> chain;
  chain.push_back(text);
  // The prefix goes only into the message text; the chain keeps the bare error, and the code is
  // chosen from the error itself.
  co_return co_await runtime::record_failure_async(std::move(runtime), std::string(prefix) + text,
                                                   std::move(chain), pin_room_error_code(error),
                                                   std::nullopt);
}

PairingPeer pairing_peer_of(const mesh::PinPeer& peer) {
  return PairingPeer{peer.device_id, peer.display_name, peer.public_key};
}

// Logs, records and publishes the end of one attempt.
asio::awaitable<void> report_outcome(std::shared_ptr<runtime::Runtime> runtime,
                                     rt::BroadcastSender<proto::IpcEvent>& events,
                                     const mesh::PinPeer& peer, proto::IpcDevice peer_device,
                                     const tl::expected<void, PairingError>& outcome) {
  std::optional<std::string> error;
  std::optional<proto::Diagnosis> diagnosis;
  // On success nothing is logged or recorded, and the event goes out with both optionals empty.
  if (!outcome) {
    const auto id = proto::uuid_to_string(peer.device_id);
    log::warn(runtime::kRuntimeLogTarget, "PIN pairing failed; not pairing",
              {{"error", outcome.error().display()}, {"device_id", id}});
    // Built before the co_await: g++ 12 rejects a braced list there.
    std::vector<std::string> chain;
    chain.push_back(outcome.error().display());
    auto recorded = co_await runtime::record_failure(runtime, std::move(chain),
                                                     pairing_error_code(outcome.error()),
                                                     peer.device_id);
    // The log and the chain above use display(), while listeners get this text, which words a
    // broken commitment as a wrong PIN.
    error = pairing_error_text(outcome.error());
    diagnosis = std::move(recorded.diagnosis);
  }
  peer_device.paired = outcome.has_value();
  events.send(proto::ipc_event::PinPairingResult{std::move(peer_device), peer.user_id,
                                                 std::move(error), std::move(diagnosis)});
}

}  // namespace

asio::awaitable<proto::IpcResponse> pin_create(std::shared_ptr<runtime::Runtime> runtime) {
  // The client is cloned out and the slot released before the wait, so a reconnect that
  // replaces the client is not held up by a room request.
  auto client = co_await live_client(*runtime);
  if (!client) co_return co_await runtime::signaling_unavailable_reply(runtime);
  auto created = co_await mesh::signaling_pin_create(std::move(client));
  if (!created) co_return co_await room_failure(runtime, "failed to create PIN: ", created.error());
  {
    // Overwrites any earlier PIN, so only the latest one created can pair. The creation time is
    // what pin_pairing_task measures the PIN's age from.
    auto active = co_await runtime->active_pin.write();
    *active = runtime::ActivePin{*created, runtime->clock->now()};
  }
  // The move has to follow the store above, which still reads the PIN.
  co_return proto::ipc_response::PinCreated{std::move(*created)};
}

asio::awaitable<proto::IpcResponse> pin_join(std::shared_ptr<runtime::Runtime> runtime,
                                             std::string pin, PairingTimings timings) {
  auto client = co_await live_client(*runtime);
  if (!client) co_return co_await runtime::signaling_unavailable_reply(runtime);
  // The creator sends its first message once the server tells it of the join, which
  // can be before the join's reply reaches this device: the subscription comes first.
  PairingSubscription subscribed{client, mesh::signaling_subscribe(*client)};
  auto joined = co_await mesh::signaling_pin_join(std::move(client), pin);
  if (!joined) co_return co_await room_failure(runtime, "failed to join PIN: ", joined.error());
  // Turned away before the reply is built and the task spawned, so no exchange starts with a key
  // of the wrong length.
  if (joined->public_key.size() != 32) {
    co_return proto::ipc_error_response("peer announced a device key that is not 32 bytes");
  }
  proto::IpcDevice device;
  device.id = joined->device_id;
  device.display_name = joined->display_name;
  device.public_key = proto::base64_standard(joined->public_key);
  device.source = "remote";
  device.own_device = false;
  device.paired = false;
  // Filled from `device` and `joined` before both are moved into the task below.
  proto::ipc_response::PinPairing reply{device, joined->user_id};
  // The exchange waits on people, so it runs on its own while the reply goes back. The task owns
  // all its arguments, since this coroutine's frame is gone long before it ends.
  runtime::runtime_spawn(*runtime, ipc_pin_join_pairing(runtime, std::move(*joined), std::move(device),
                                                        std::move(pin), timings, std::move(subscribed)));
  co_return reply;
}

asio::awaitable<void> ipc_pin_join_pairing(std::shared_ptr<runtime::Runtime> runtime,
                                           mesh::PinPeer peer, proto::IpcDevice peer_device,
                                           std::string pin, PairingTimings timings,
                                           PairingSubscription subscribed) {
  auto events = runtime->events;
  auto outcome = co_await pake_exchange(runtime, pairing_peer_of(peer), std::move(pin),
                                        PairingRole::Responder, timings, std::move(subscribed));
  // The key is tied to an owner only after a successful pairing, and only if the peer came with a
  // user id.
  if (outcome && peer.user_id) {
    const auto owner = proto::uuid_to_string(*peer.user_id);
    auto pinned = runtime->with_identity_store([&](identity::IdentityStore& store) {
      return identity::identity_store_pin_key(store, peer.public_key, owner, std::nullopt);
    });
    // A failed pin is logged and nothing more; the pairing is already recorded and is still
    // reported as a success.
    if (!pinned) {
      log::warn(runtime::kRuntimeLogTarget, "failed to pin peer key on PIN join",
                {{"error", pinned.error().display()}});
    }
  }
  co_await report_outcome(runtime, events, peer, std::move(peer_device), outcome);
}

// The creator's side, run when a peer has joined. It uses up the stored PIN whatever happens next,
// so each created PIN serves at most one attempt.
asio::awaitable<void> pin_pairing_task(std::shared_ptr<runtime::Runtime> runtime,
                                       rt::BroadcastSender<proto::IpcEvent> events,
                                       mesh::PinPeer peer, proto::IpcDevice peer_device,
                                       PairingTimings timings) {
  std::optional<runtime::ActivePin> taken;
  {
    auto active = co_await runtime->active_pin.write();
    taken = std::move(*active);
    // Moving from an optional leaves it engaged, so without this reset a second join would still
    // find an entry. Taking and clearing under one write lock keeps two tasks from getting the
    // same PIN.
    active->reset();
  }
  const auto now = runtime->clock->now();
  // The age is cut down to whole seconds first. With a lifetime of 60 s, an age of 59.9 s counts
  // as 59 and passes, while 60.0 s is expired.
  if (taken && std::chrono::duration_cast<std::chrono::seconds>(now - taken->created_at) >= kPinLifetime) {
    taken.reset();
  }
  // A PIN that was never created, was already used or has expired ends here alike, before any
  // message is sent to the peer.
  if (!taken) {
    log::warn(runtime::kRuntimeLogTarget,
              "a peer joined a PIN room this device has no PIN for; not pairing",
              {{"device_id", proto::uuid_to_string(peer.device_id)}});
    std::vector<std::string> chain;
    chain.push_back(PairingError::refused().display());
    auto recorded = co_await runtime::record_failure(runtime, std::move(chain),
                                                     proto::ErrorCode::PairingPinInvalid,
                                                     std::nullopt);
    peer_device.paired = false;
    events.send(proto::ipc_event::PinPairingResult{std::move(peer_device), peer.user_id,
                                                   std::string(kNoPinCreatedText),
                                                   std::move(recorded.diagnosis)});
    co_return;
  }
  // No subscription is handed over: the initiator speaks first, so pake_exchange can subscribe
  // itself before the peer has anything to answer.
  auto outcome = co_await pake_exchange(runtime, pairing_peer_of(peer), std::move(taken->pin),
                                        PairingRole::Initiator, timings);
  co_await report_outcome(runtime, events, peer, std::move(peer_device), outcome);
}

runtime::PinPairingTask pin_pairing_task_with(PairingTimings timings) {
  // The timings are captured by value, so the returned callable does not depend on the caller's
  // copy.
  return [timings](std::shared_ptr<runtime::Runtime> runtime,
                   rt::BroadcastSender<proto::IpcEvent> events, mesh::PinPeer peer,
                   proto::IpcDevice device) {
    return pin_pairing_task(std::move(runtime), std::move(events), std::move(peer),
                            std::move(device), timings);
  };
}

}  // namespace orb::pairing
