// The signaling stand-in: every connect fails, nothing is sent.
#include "orb/mesh/connection/signaling_client.h"

namespace orb::mesh {

// Shares its mutex with signaling_relay_denial_reason, so the two may run on different threads.
// Passing nullopt clears the reason.
void SignalingClient::set_relay_denial_reason(std::optional<std::string> reason) {
  std::lock_guard lock(relay_denial_mutex_);
  relay_denial_reason_ = std::move(reason);
}

// The config is ignored. The failure is produced when the awaitable is awaited, not when this
// function is called.
boost::asio::awaitable<tl::expected<std::shared_ptr<SignalingClient>, MeshError>>
signaling_client_connect(SignalingConnectConfig) {
  co_return tl::unexpected(MeshError::web_socket(std::string(kSignalingUnavailableText)));
}

rt::BroadcastReceiver<SignalingEvent> signaling_subscribe(const SignalingClient& client) {
  return client.subscribe();
}

void signaling_client_close(SignalingClient& client) {
  client.closed_.store(true);
}

// Success only means that the client is not closed; the new value is dropped. The pairings update
// behaves the same way.
tl::expected<void, MeshError> signaling_update_visibility(SignalingClient& client,
                                                          std::string_view) {
  if (client.is_closed()) return tl::unexpected(MeshError::not_connected());
  return {};
}

tl::expected<void, MeshError> signaling_update_pairings(SignalingClient& client,
                                                        const std::vector<PairedKey>&) {
  if (client.is_closed()) return tl::unexpected(MeshError::not_connected());
  return {};
}

// Returns a copy made under the lock, so a later change of the reason cannot touch the caller's
// string.
std::optional<std::string> signaling_relay_denial_reason(const SignalingClient& client) {
  std::lock_guard lock(client.relay_denial_mutex_);
  return client.relay_denial_reason_;
}

}  // namespace orb::mesh
