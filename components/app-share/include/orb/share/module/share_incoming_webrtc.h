// Answering a WebRTC offer another device relayed through signaling: TURN credentials
// when the server grants them, this device's candidates and the SDP answer, the data
// channel "veltrino-transfer" within 30 s, then the byte-stream receiver over it. The
// first offer the receiver hands over is routed here with the label "webrtc". A failed
// answer is logged, journalled and handed to the failure reporter; it makes no share
// event and no history row.
//
// At most 8 answers wait for their channel at once; a further offer is ignored with a
// warning, so a burst of offers cannot make this device allocate without bound.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "orb/mesh/signaling/client.h"
#include "orb/mesh/webrtc/gathering.h"
#include "orb/proto/json_value.h"
#include "orb/proto/uuid.h"
#include "orb/runtime/runtime.h"
#include "orb/share/receive/incoming_task.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/transfer/incoming_offer.h"

namespace orb::share {

inline constexpr std::size_t kWebRtcAnswersWaiting = 8;

// What every answer of one module shares. `share.offers` is not used: each answer has
// its own hand-over channel.
struct WebRtcAnswering {
  IncomingShareContext share;
  IncomingRouter route;
  std::shared_ptr<FailureStore> failures;
  // Answers waiting for their channel now.
  std::shared_ptr<std::atomic<std::size_t>> waiting = std::make_shared<std::atomic<std::size_t>>(0);
  // Where this device's candidates come from; the clock defaults to the runtime's.
  mesh::WebRtcGatherEnvironment environment;
};

// A relayed signal whose payload is an object with "type" "offer".
bool share_signal_is_webrtc_offer(const mesh::SignalingEvent& event);

// One offer, answered to its end (routing included).
boost::asio::awaitable<void> share_incoming_webrtc(std::shared_ptr<runtime::Runtime> runtime,
                                                   std::shared_ptr<mesh::SignalingClient> client,
                                                   proto::Uuid from, proto::JsonValue payload,
                                                   std::shared_ptr<const WebRtcAnswering> answering);

// Spawns share_incoming_webrtc detached on the runtime, unless 8 answers already wait:
// then WARN "too many WebRTC offers waiting; ignoring this one". True when spawned.
bool share_incoming_webrtc_task(const std::shared_ptr<runtime::Runtime>& runtime,
                                std::shared_ptr<mesh::SignalingClient> client, proto::Uuid from,
                                proto::JsonValue payload,
                                std::shared_ptr<const WebRtcAnswering> answering);

}  // namespace orb::share
