// Stand-in for the signaling client until the signaling layer is built; that work
// replaces this file and its source. The interface is the client's: connect with a
// configuration, subscribe to server events, close, and queue the runtime's own
// messages. There is no WebSocket client in this build, so every connect fails with a
// MeshError that says so, and the service runs in local-only mode: the runtime's
// status stays "server_unreachable" and its retry task keeps failing quietly. No
// packet is ever sent.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/proto/uuid.h"
#include "orb/rt/broadcast.h"
#include "orb/runtime/signaling_config.h"

namespace orb::runtime {

// The error of the connection layer and the signaling client. `text` is its display
// text ("not connected to signaling server", "request timed out", ...).
struct MeshError {
  std::string text;
  const std::string& display() const { return text; }
  bool operator==(const MeshError&) const = default;
};

// The display text of every connect in this build.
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

 private:
  friend void signaling_client_close(SignalingClient& client);
  rt::BroadcastSender<SignalingEvent> events_{kSignalingEventCapacity};
  std::atomic<bool> closed_{false};
};

// Always fails in this build, at once, with kSignalingUnavailableText.
boost::asio::awaitable<tl::expected<std::shared_ptr<SignalingClient>, MeshError>>
signaling_client_connect(SignalingConnectConfig config);

rt::BroadcastReceiver<SignalingEvent> signaling_subscribe(const SignalingClient& client);
void signaling_client_close(SignalingClient& client);

// Queues {"type":"update_visibility","visibility":mode}; "not connected to signaling
// server" once the client is closed.
tl::expected<void, MeshError> signaling_update_visibility(SignalingClient& client,
                                                          std::string_view mode);
// Queues {"type":"update_pairings","paired":[...]}.
tl::expected<void, MeshError> signaling_update_pairings(SignalingClient& client,
                                                        const std::vector<PairedKey>& paired);

}  // namespace orb::runtime
