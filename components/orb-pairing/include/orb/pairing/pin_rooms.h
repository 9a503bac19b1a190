// PIN rooms: the requests that create and join a room on the signaling server, and the
// two pairing tasks a room starts, the joiner's (started by pin_join after its reply)
// and the creator's (started by the runtime's signaling forwarder for each joiner the
// server reports). Each task ends with one pin_pairing_result to every client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "orb/mesh/signaling/messages.h"
#include "orb/pairing/pake_exchange.h"
#include "orb/pairing/pairing_timings.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/ipc_response.h"
#include "orb/rt/broadcast.h"
#include "orb/runtime/runtime_hooks.h"

namespace orb::runtime {
class Runtime;
}

namespace orb::pairing {

// A PIN is usable for less than this long after its pin_create reply.
inline constexpr auto kPinLifetime = std::chrono::seconds(300);
inline constexpr std::string_view kNoPinCreatedText = "no PIN was created on this device";

// pin_created {pin}, keeping the PIN as the runtime's active PIN; or the error "failed
// to create PIN: {}" with a failure record under the room's error code.
boost::asio::awaitable<proto::IpcResponse> pin_create(std::shared_ptr<runtime::Runtime> runtime);

// pin_pairing {peer, peer_user_id}, after which the joiner's task runs; "failed to join
// PIN: {}" as above, or "peer announced a device key that is not 32 bytes" (no task).
boost::asio::awaitable<proto::IpcResponse> pin_join(std::shared_ptr<runtime::Runtime> runtime,
                                                    std::string pin, PairingTimings timings = {});

// The creator's task: takes the active PIN and pairs with the joiner when the PIN was
// there and younger than kPinLifetime; never pins the joiner's key to an account.
boost::asio::awaitable<void> pin_pairing_task(std::shared_ptr<runtime::Runtime> runtime,
                                              rt::BroadcastSender<proto::IpcEvent> events,
                                              mesh::PinPeer peer, proto::IpcDevice peer_device,
                                              PairingTimings timings = {});

// The joiner's task: pairs with the creator and, on success, pins the creator's key to
// the account the room named for it. `subscribed` was taken before the join was asked
// for: the creator speaks first, as soon as it learns of the join.
boost::asio::awaitable<void> ipc_pin_join_pairing(std::shared_ptr<runtime::Runtime> runtime,
                                                  mesh::PinPeer peer, proto::IpcDevice peer_device,
                                                  std::string pin, PairingTimings timings,
                                                  PairingSubscription subscribed);

// The creator's task with these limits, for the runtime's slot.
runtime::PinPairingTask pin_pairing_task_with(PairingTimings timings);

}  // namespace orb::pairing
