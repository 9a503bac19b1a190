// The SDP offer and answer of a WebRTC attempt, carried as signal payloads through the
// signaling server: {"type":"offer"|"answer","sdp": text,"relay_addr": "ip:port" or null}.
// The offering side gathers, adds the data channel "veltrino-transfer" (ordered,
// reliable), subscribes to the signaling events before it sends the offer (so no answer
// goes unseen), waits at most 30 s for the answer, permits the peer's relayed address
// on its own relay and waits for the channel. The answering side does the same from a
// received offer. After the SDP, the same subscription carries the peer's trickled
// candidates into the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/mesh/signaling/client.h"
#include "orb/mesh/webrtc/webrtc_channel.h"
#include "orb/mesh/webrtc/event_loop.h"
#include "orb/mesh/webrtc/gathering.h"
#include "orb/proto/json_value.h"
#include "orb/proto/uuid.h"

namespace orb::mesh {

inline constexpr std::string_view kWebRtcChannelLabel = "veltrino-transfer";
inline constexpr std::chrono::seconds kWebRtcAnswerWait{30};

struct SdpPayload {
  std::string sdp;
  // Absent when the member is missing, null, no string or no socket address.
  std::optional<boost::asio::ip::udp::endpoint> relay;
};

// {"type": type, "sdp": sdp, "relay_addr": text or null}.
proto::JsonValue webrtc_sdp_payload(std::string_view type, const std::string& sdp,
                                    const std::optional<boost::asio::ip::udp::endpoint>& relay);
// An offer or answer payload of that type with a string "sdp"; none for anything else.
std::optional<SdpPayload> webrtc_sdp_payload_read(const proto::JsonValue& payload, std::string_view type);

// The first answer from `target` on `events`; SdpExchangeFailed "signaling closed before
// SDP answer" when the events end. The caller bounds the wait.
boost::asio::awaitable<tl::expected<SdpPayload, MeshError>> webrtc_await_sdp_answer(
    rt::BroadcastReceiver<SignalingEvent>& events, const proto::Uuid& target);

boost::asio::awaitable<tl::expected<WebRtcChannel, MeshError>> webrtc_offer_and_connect(
    SignalingClient& signaling, const proto::Uuid& target, const std::optional<TurnCredentials>& turn,
    const WebRtcGatherEnvironment& environment);

// The answering side, for an offer `from` read off `events` (the subscription that saw
// it, handed over so the trickled candidates that follow are not missed).
boost::asio::awaitable<tl::expected<WebRtcChannel, MeshError>> webrtc_answer_and_connect(
    SignalingClient& signaling, const proto::Uuid& from, const SdpPayload& offer,
    rt::BroadcastReceiver<SignalingEvent> events, const std::optional<TurnCredentials>& turn,
    const WebRtcGatherEnvironment& environment);

}  // namespace orb::mesh
