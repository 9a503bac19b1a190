// Stand-in for the PIN pairing task until pairing by PIN is built; that work replaces
// this file and its source. No PIN can be created on this device yet, so every peer
// that joins a PIN room takes the no-PIN path: a warning, a failure record with
// "pairing.pin_invalid", and one pin_pairing_result with the error "no PIN was created
// on this device".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "orb/mesh/signaling/messages.h"
#include "orb/proto/ipc_event.h"
#include "orb/rt/broadcast.h"

namespace orb::runtime {

class Runtime;

inline constexpr std::string_view kNoPinCreatedText = "no PIN was created on this device";

boost::asio::awaitable<void> pin_pairing_task(std::shared_ptr<Runtime> runtime,
                                              rt::BroadcastSender<proto::IpcEvent> events,
                                              mesh::PinPeer peer, proto::IpcDevice peer_device);

}  // namespace orb::runtime
