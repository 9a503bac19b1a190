// The connection strategy's WebRTC stage: the offering side of the SDP exchange on the
// clock it was built with (the event loops it starts keep that clock).
#pragma once

#include <memory>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/webrtc/gathering.h"

namespace orb::mesh {

// The connection strategy's WebRTC stage.
class WebRtcOfferStage final : public WebRtcOfferer {
 public:
  explicit WebRtcOfferStage(std::shared_ptr<rt::Clock> clock, WebRtcGatherEnvironment environment = {});
  boost::asio::awaitable<tl::expected<WebRtcChannel, MeshError>> offer_and_connect(
      SignalingClient& signaling, const proto::Uuid& device_id,
      const std::optional<TurnCredentials>& turn_credentials) override;

 private:
  std::shared_ptr<rt::Clock> clock_;
  WebRtcGatherEnvironment environment_;
};

}  // namespace orb::mesh
