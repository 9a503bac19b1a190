// Stand-in for the signaling client until the signaling layer is built; that work
// replaces this file and its source in place. The interface is the client's: connect
// with a configuration, subscribe to server events, close, queue the runtime's own
// messages, and tell why the server last refused TURN credentials. There is no
// WebSocket client in this build, so every connect fails with a MeshError that says so,
// and the service runs in local-only mode: the runtime's status stays
// "server_unreachable" and its retry task keeps failing quietly. No packet is ever sent.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/mesh/connection/mesh_error.h"
#include "orb/mesh/connection/signaling_config.h"
#include "orb/rt/broadcast.h"

namespace orb::mesh {

// The WebSocket error of every connect in this build.
inline constexpr std::string_view kSignalingUnavailableText =
    "the signaling client is not available in this build";

namespace signaling_event {
struct Disconnected {};
struct Reconnected {};
}  // namespace signaling_event

using SignalingEvent = std::variant<signaling_event::Disconnected, signaling_event::Reconnected>;

inline constexpr std::size_t kSignalingEventCapacity = 256;

class SignalingClient {
 public:
  SignalingClient() = default;
  rt::BroadcastReceiver<SignalingEvent> subscribe() const { return events_.subscribe(); }
  bool is_closed() const { return closed_.load(); }

  // What the TURN request records: the server's message for a refusal, none after a
  // grant.
  void set_relay_denial_reason(std::optional<std::string> reason);

 private:
  friend void signaling_client_close(SignalingClient& client);
  friend std::optional<std::string> signaling_relay_denial_reason(const SignalingClient& client);
  rt::BroadcastSender<SignalingEvent> events_{kSignalingEventCapacity};
  std::atomic<bool> closed_{false};
  mutable std::mutex relay_denial_mutex_;
  std::optional<std::string> relay_denial_reason_;
};

// Always fails in this build, at once: WebSocket(kSignalingUnavailableText).
boost::asio::awaitable<tl::expected<std::shared_ptr<SignalingClient>, MeshError>>
signaling_client_connect(SignalingConnectConfig config);

rt::BroadcastReceiver<SignalingEvent> signaling_subscribe(const SignalingClient& client);
void signaling_client_close(SignalingClient& client);

// Queues {"type":"update_visibility","visibility":mode}; NotConnected once the client
// is closed.
tl::expected<void, MeshError> signaling_update_visibility(SignalingClient& client,
                                                          std::string_view mode);
// Queues {"type":"update_pairings","paired":[...]}; NotConnected once the client is
// closed.
tl::expected<void, MeshError> signaling_update_pairings(SignalingClient& client,
                                                        const std::vector<PairedKey>& paired);

// The server's message for the last refused TURN request; none after a granted one and
// before any.
std::optional<std::string> signaling_relay_denial_reason(const SignalingClient& client);

}  // namespace orb::mesh
