/*
 * Keeps a clock and a gather environment and passes the environment to webrtc_offer_and_connect on
 * each offer.
 */
#include "orb/mesh/connection/webrtc_stage.h"

#include "orb/mesh/webrtc/sdp_exchange.h"

namespace orb::mesh {

namespace asio = boost::asio;

WebRtcOfferStage::WebRtcOfferStage(std::shared_ptr<rt::Clock> clock, WebRtcGatherEnvironment environment)
    : clock_(std::move(clock)), environment_(std::move(environment)) {
  // Replaces any clock already in the environment, so the offer runs on the stage's own clock.
  environment_.clock = clock_;
}

asio::awaitable<tl::expected<WebRtcChannel, MeshError>> WebRtcOfferStage::offer_and_connect(
    SignalingClient& signaling, const proto::Uuid& device_id, const std::optional<TurnCredentials>& turn_credentials) {
  co_return co_await webrtc_offer_and_connect(signaling, device_id, turn_credentials, environment_);
}

}  // namespace orb::mesh
