// The signaling stand-in: every connect fails, nothing is sent.
#include "orb/runtime/signaling_standin.h"

namespace orb::runtime {

boost::asio::awaitable<tl::expected<std::shared_ptr<SignalingClient>, MeshError>>
signaling_client_connect(SignalingConnectConfig) {
  co_return tl::unexpected(MeshError{std::string(kSignalingUnavailableText)});
}

rt::BroadcastReceiver<SignalingEvent> signaling_subscribe(const SignalingClient& client) {
  return client.subscribe();
}

void signaling_client_close(SignalingClient& client) {
  client.closed_.store(true);
}

tl::expected<void, MeshError> signaling_update_visibility(SignalingClient& client,
                                                          std::string_view) {
  if (client.is_closed()) return tl::unexpected(MeshError{"not connected to signaling server"});
  return {};
}

tl::expected<void, MeshError> signaling_update_pairings(SignalingClient& client,
                                                        const std::vector<PairedKey>&) {
  if (client.is_closed()) return tl::unexpected(MeshError{"not connected to signaling server"});
  return {};
}

}  // namespace orb::runtime
