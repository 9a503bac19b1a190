// The signaling client: the one object through which the whole service talks to the
// signaling server. It owns the outgoing queue (unbounded; sending never waits and
// fails only with NotConnected once the loop has ended), the event broadcast (the
// first subscriber sees every event since the client was made), the table of requests
// that wait for an answer (30 s each), the TURN cache and the relay-denial reason, and
// the proof-of-possession flag of the current session. One background loop per client
// (the session loop) carries the queue to the server and the server's messages back.
//
// Nothing here logs a token, a TURN user name or credential, or an outgoing text.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/signaling/config.h"
#include "orb/mesh/signaling/messages.h"
#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/mesh/signaling/turn_credentials_request.h"
#include "orb/proto/json_value.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/watch.h"

namespace orb::mesh {

inline constexpr std::size_t kSignalingEventCapacity = 256;

// What the client, its loop and every borrower share; lives as long as any of them.
class SignalingShared {
 public:
  SignalingShared(SignalingConnectConfig registration, std::string origin,
                  rt::UnboundedSender<std::string> outgoing);

  const SignalingConnectConfig registration;
  const std::string origin;  // http(s) origin of the signaling URL
  rt::UnboundedSender<std::string> outgoing;
  rt::BroadcastSender<SignalingEvent> events{kSignalingEventCapacity};
  rt::WatchSender<bool> possession_proven{false};
  std::atomic<std::uint64_t> next_request_id{0};

  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
  std::chrono::system_clock::time_point wall_now() const;
  const SignalingTimings& timings() const { return registration.environment.timings; }

  // The request table: an entry per request that waits for its answer.
  void insert_pending(std::uint64_t id, rt::OneshotSender<proto::JsonValue> slot);
  std::optional<rt::OneshotSender<proto::JsonValue>> take_pending(std::uint64_t id);
  std::size_t pending_count() const;

  std::optional<std::string> relay_denial_reason() const;
  void set_relay_denial_reason(std::optional<std::string> reason);

  TurnCacheAnswer turn_cache_get();
  void turn_cache_store(std::optional<TurnCredentials> credentials);
  void turn_cache_clear();

 private:
  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex pending_mutex_;
  std::map<std::uint64_t, rt::OneshotSender<proto::JsonValue>> pending_;
  mutable std::mutex relay_denial_mutex_;
  std::optional<std::string> relay_denial_reason_;
  std::mutex turn_cache_mutex_;
  TurnCache turn_cache_;
};

class SignalingClient {
 public:
  // A client whose loop never ran: every send fails with NotConnected. For code that
  // needs a client to hold (tests of the connection strategy).
  SignalingClient();
  SignalingClient(std::shared_ptr<SignalingShared> shared, rt::TaskHandle<void> task,
                  rt::WatchSender<bool> close_requested,
                  rt::BroadcastReceiver<SignalingEvent> initial_events);
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
  // Dropping the handle ends the loop.
  ~SignalingClient();

  const std::shared_ptr<SignalingShared>& shared() const { return shared_; }
  // Whether the loop has ended (or never ran).
  bool is_closed() const;
  void set_relay_denial_reason(std::optional<std::string> reason) {
    shared_->set_relay_denial_reason(std::move(reason));
  }
  // The loop's task, for a caller that waits for its end after a close.
  const std::optional<rt::TaskHandle<void>>& task() const { return task_; }

 private:
  friend rt::BroadcastReceiver<SignalingEvent> signaling_subscribe(const SignalingClient& client);
  friend void signaling_client_close(SignalingClient& client);
  std::shared_ptr<SignalingShared> shared_;
  std::optional<rt::TaskHandle<void>> task_;
  std::mutex close_mutex_;
  std::optional<rt::WatchSender<bool>> close_requested_;
  mutable std::mutex initial_events_mutex_;
  mutable std::optional<rt::BroadcastReceiver<SignalingEvent>> initial_events_;
};

// Opens the first connection within the traffic deadline, then starts the loop, which
// registers and keeps the session. Fails with Timeout or WebSocket and starts nothing.
boost::asio::awaitable<tl::expected<std::shared_ptr<SignalingClient>, MeshError>>
signaling_client_connect(SignalingConnectConfig config);

// The first call takes the receiver made with the client (every event since); later
// calls subscribe afresh.
rt::BroadcastReceiver<SignalingEvent> signaling_subscribe(const SignalingClient& client);
inline rt::BroadcastReceiver<SignalingEvent> signaling_subscribe_forward(
    const std::shared_ptr<SignalingClient>& client) {
  return signaling_subscribe(*client);
}
// Asks the loop to stop; nothing when it already has.
void signaling_client_close(SignalingClient& client);

// Writes the value compactly and queues it; NotConnected once the loop has ended.
tl::expected<void, MeshError> signaling_send_json(SignalingShared& shared,
                                                  const proto::JsonValue& message);
tl::expected<void, MeshError> signaling_send_json(SignalingClient& client,
                                                  const proto::JsonValue& message);
// {"type":"signal","to":...,"payload":...}.
tl::expected<void, MeshError> signaling_send_signal(SignalingClient& client, const proto::Uuid& to,
                                                    const proto::JsonValue& payload);
// The same, with a failure as its display text.
tl::expected<void, std::string> signaling_signal_peer(SignalingClient& client,
                                                      const proto::Uuid& to,
                                                      const proto::JsonValue& payload);
tl::expected<void, MeshError> signaling_update_pairings(SignalingClient& client,
                                                        const std::vector<PairedKey>& paired);
tl::expected<void, MeshError> signaling_update_visibility(SignalingClient& client,
                                                          std::string_view visibility);

// Sends `message` with the next request id and waits for the answer: the reply object,
// ServerError for a "type":"error" reply, Timeout after the request limit (the entry is
// removed, so a late reply is dropped), Closed when the shared state went away, or the
// send's own error (the entry is removed at once).
boost::asio::awaitable<tl::expected<proto::JsonValue, MeshError>> signaling_request(
    std::shared_ptr<SignalingShared> shared, proto::JsonValue::Object message);

// The PIN text of a new room; ServerError "missing pin in response" without one.
boost::asio::awaitable<tl::expected<std::string, MeshError>> signaling_pin_create(
    std::shared_ptr<SignalingClient> client);
boost::asio::awaitable<tl::expected<PinPeer, MeshError>> signaling_pin_join(
    std::shared_ptr<SignalingClient> client, std::string pin);

void signaling_set_possession_proven(SignalingShared& shared);
void signaling_clear_possession_proven(SignalingShared& shared);
// True once the current session has proven possession, within `timeout` on the
// client's clock.
boost::asio::awaitable<bool> signaling_wait_possession_proven(
    std::shared_ptr<SignalingShared> shared, rt::Clock::duration timeout);

// TURN credentials: from the cache, else asked of the server once the session has
// proven possession. None means no relay (refused, cached refusal, no proof in time).
boost::asio::awaitable<tl::expected<std::optional<TurnCredentials>, MeshError>>
signaling_request_turn(std::shared_ptr<SignalingShared> shared);

std::optional<std::string> signaling_relay_denial_reason(const SignalingClient& client);

// Fetches TURN credentials for QUIC candidate gathering once the session is proven and
// hands them to `set_ice_config`, then calls `warm` (which decides itself whether the
// application is in the foreground). Logs under `log_target`.
using IceConfigSetter = std::function<void(const TurnCredentials&)>;
boost::asio::awaitable<void> signaling_fetch_turn_for_quic(std::shared_ptr<SignalingShared> shared,
                                                           IceConfigSetter set_ice_config,
                                                           std::function<void()> warm,
                                                           std::string_view log_target);

// "wss://h/p" -> "https://h", "ws://h:1/p" -> "http://h:1", a text without a known
// (lower-case) scheme -> "https://" and its part before the first "/".
std::string http_origin_from_url(std::string_view url);

}  // namespace orb::mesh
