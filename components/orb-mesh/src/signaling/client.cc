// The client handle, its shared state, the request table and the sending operations.
#include "orb/mesh/signaling/client.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orb/log/log.h"
#include "orb/proto/health_policy.h"

namespace orb::mesh {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using proto::JsonValue;

// Gives a default-built client a real shared state, so its operations need no null check and a
// send fails through the ordinary path.
std::shared_ptr<SignalingShared> never_connected_state() {
  auto [sender, receiver] = rt::unbounded_queue<std::string>();
  // The receiver goes away here, so every send fails with NotConnected. The identity
  // is never used: nothing is ever registered.
  const std::array<std::uint8_t, 32> no_secret{};
  SignalingConnectConfig config{
      {}, identity::DeviceIdentity{{}, {}, identity::DeviceSigningKey::from_secret(no_secret), 0},
      {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  return std::make_shared<SignalingShared>(std::move(config), std::string(), std::move(sender));
}

}  // namespace

// Only the ping interval and the traffic deadline come from the policy; the other timings keep
// their defaults.
SignalingTimings SignalingTimings::from_health_policy() {
  const auto& policy = proto::health_policy();
  SignalingTimings timings;
  timings.ping_interval = std::chrono::milliseconds(policy.ping_interval_ms);
  timings.traffic_deadline = std::chrono::milliseconds(policy.traffic_deadline_ms);
  return timings;
}

// The clock is chosen from the registration member, because the parameter has already been moved
// from. This depends on registration being declared ahead of clock_, as members are initialised in
// declaration order.
SignalingShared::SignalingShared(SignalingConnectConfig registration_in, std::string origin_in,
                                 rt::UnboundedSender<std::string> outgoing_in)
    : registration(std::move(registration_in)),
      origin(std::move(origin_in)),
      outgoing(std::move(outgoing_in)),
      clock_(registration.environment.clock ? registration.environment.clock
                                            : std::make_shared<rt::SteadyClock>()) {}

// Uses the wall clock supplied by the environment if there is one, so that time can be controlled
// from outside.
std::chrono::system_clock::time_point SignalingShared::wall_now() const {
  const auto& wall = registration.environment.wall_clock;
  return wall ? wall() : std::chrono::system_clock::now();
}

// Inserting an id that is already waiting replaces its slot and drops the old one. Ids from
// signaling_request come from a counter, so its requests do not collide.
void SignalingShared::insert_pending(std::uint64_t id, rt::OneshotSender<proto::JsonValue> slot) {
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(id, std::move(slot));
}

// Finding and removing happen under one lock, so a slot goes to exactly one caller. When a reply
// and a timeout race for the same id, the later one gets nothing.
std::optional<rt::OneshotSender<proto::JsonValue>> SignalingShared::take_pending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  auto slot = std::move(found->second);
  pending_.erase(found);
  return slot;
}

std::size_t SignalingShared::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::optional<std::string> SignalingShared::relay_denial_reason() const {
  std::lock_guard lock(relay_denial_mutex_);
  return relay_denial_reason_;
}

void SignalingShared::set_relay_denial_reason(std::optional<std::string> reason) {
  std::lock_guard lock(relay_denial_mutex_);
  relay_denial_reason_ = std::move(reason);
}

TurnCacheAnswer SignalingShared::turn_cache_get() {
  std::lock_guard lock(turn_cache_mutex_);
  return turn_cache_.get(clock_->now(), wall_now());
}

void SignalingShared::turn_cache_store(std::optional<TurnCredentials> credentials) {
  // Both clocks are read before the lock is taken, so a clock supplied from outside does not run
  // while the cache is locked.
  const auto now = clock_->now();
  const auto wall = wall_now();
  std::lock_guard lock(turn_cache_mutex_);
  turn_cache_.store(std::move(credentials), now, wall, timings().turn_refusal_hold);
}

void SignalingShared::turn_cache_clear() {
  std::lock_guard lock(turn_cache_mutex_);
  turn_cache_.clear();
}

SignalingClient::SignalingClient() : shared_(never_connected_state()) {}

SignalingClient::SignalingClient(std::shared_ptr<SignalingShared> shared, rt::TaskHandle<void> task,
                                 rt::WatchSender<bool> close_requested,
                                 rt::BroadcastReceiver<SignalingEvent> initial_events)
    : shared_(std::move(shared)),
      task_(std::move(task)),
      close_requested_(std::move(close_requested)),
      initial_events_(std::move(initial_events)) {}

SignalingClient::~SignalingClient() = default;

bool SignalingClient::is_closed() const { return shared_->outgoing.is_closed(); }

// The first call takes over the receiver made when the client was created, so events sent before
// that call can still reach the subscriber. Later calls open a new subscription.
rt::BroadcastReceiver<SignalingEvent> signaling_subscribe(const SignalingClient& client) {
  std::lock_guard lock(client.initial_events_mutex_);
  if (client.initial_events_) {
    auto first = std::move(*client.initial_events_);
    // Moving out of an optional leaves it engaged. Without the reset, the next call would hand out
    // the emptied receiver.
    client.initial_events_.reset();
    return first;
  }
  return client.shared_->events.subscribe();
}

// Only asks the connection loop to stop and does not wait for it. A default-built client has no
// close channel, and then the call does nothing.
void signaling_client_close(SignalingClient& client) {
  std::lock_guard lock(client.close_mutex_);
  // The loop holds the only receiver; once it has ended there is nobody to tell.
  if (client.close_requested_ && client.close_requested_->receiver_count() > 0) {
    client.close_requested_->send(true);
  }
}

// Success means that the text was queued for the connection, not that the server has received it.
// The one failure reported here is a queue that no longer accepts messages.
tl::expected<void, MeshError> signaling_send_json(SignalingShared& shared,
                                                  const proto::JsonValue& message) {
  std::string text;
  text.reserve(128);
  proto::json_value_write(text, message);
  if (!shared.outgoing.send(std::move(text))) return tl::unexpected(MeshError::not_connected());
  return {};
}

tl::expected<void, MeshError> signaling_send_json(SignalingClient& client,
                                                  const proto::JsonValue& message) {
  return signaling_send_json(*client.shared(), message);
}

// Like the two update operations below, this carries no id and registers no pending slot, so the
// caller learns only whether the message was queued.
tl::expected<void, MeshError> signaling_send_signal(SignalingClient& client, const proto::Uuid& to,
                                                    const proto::JsonValue& payload) {
  JsonValue::Object message;
  message.emplace("type", "signal");
  message.emplace("to", proto::uuid_to_string(to));
  message.emplace("payload", payload);
  return signaling_send_json(client, JsonValue(std::move(message)));
}

// The same send, with the error reduced to its display text for callers that do not handle
// MeshError.
tl::expected<void, std::string> signaling_signal_peer(SignalingClient& client,
                                                      const proto::Uuid& to,
                                                      const proto::JsonValue& payload) {
  auto sent = signaling_send_signal(client, to, payload);
  if (!sent) return tl::unexpected(sent.error().display());
  return {};
}

tl::expected<void, MeshError> signaling_update_pairings(SignalingClient& client,
                                                        const std::vector<PairedKey>& paired) {
  JsonValue::Object message;
  message.emplace("type", "update_pairings");
  message.emplace("paired", signaling_paired_entries(paired));
  return signaling_send_json(client, JsonValue(std::move(message)));
}

tl::expected<void, MeshError> signaling_update_visibility(SignalingClient& client,
                                                          std::string_view visibility) {
  JsonValue::Object message;
  message.emplace("type", "update_visibility");
  message.emplace("visibility", visibility);
  return signaling_send_json(client, JsonValue(std::move(message)));
}

// Sends a message under a fresh id and waits for the reply delivered to that id's slot. It ends in
// one of four ways: the answer, a server error, a timeout, or closed when the slot is dropped
// without a reply.
boost::asio::awaitable<tl::expected<proto::JsonValue, MeshError>> signaling_request(
    std::shared_ptr<SignalingShared> shared, proto::JsonValue::Object message) {
  const auto id = shared->next_request_id.fetch_add(1);
  // Overwrites an id the caller may have put in, since the pending table knows only the generated
  // one.
  message.insert_or_assign("id", JsonValue(id));
  auto [slot, reply] = rt::oneshot<JsonValue>();
  // The slot is registered before the message is sent; otherwise a quick reply could arrive and
  // find nobody waiting.
  shared->insert_pending(id, std::move(slot));
  if (auto sent = signaling_send_json(*shared, JsonValue(std::move(message))); !sent) {
    // No reply can come for a message that was not queued, so its slot must not stay in the table.
    shared->take_pending(id);
    co_return tl::unexpected(sent.error());
  }
  // The clock and the limit are taken now because the shared state is released before the wait.
  auto clock = shared->clock();
  const auto limit = shared->timings().request_timeout;
  // Only a weak reference waits, so a client that goes away ends the wait with Closed.
  std::weak_ptr<SignalingShared> weak = shared;
  shared.reset();
  auto outcome = co_await (reply.recv() || clock->sleep_for(limit));
  // Index 1 means that the timer finished first. The slot is then removed, if the state still
  // exists, so that a late reply finds no entry and the table does not grow with each timeout.
  if (outcome.index() == 1) {
    if (auto alive = weak.lock()) alive->take_pending(id);
    co_return tl::unexpected(MeshError::timeout());
  }
  auto received = std::get<0>(std::move(outcome));
  if (!received) co_return tl::unexpected(MeshError::closed());
  JsonValue answer = std::move(*received);
  const auto* type = answer.find("type");
  // A reply of type "error" becomes a failure carrying the server's message, or "unknown error" if
  // that field is missing or not a string.
  if (type != nullptr && type->as_string() && *type->as_string() == "error") {
    const auto* text = answer.find("message");
    const auto* shown = text == nullptr ? nullptr : text->as_string();
    co_return tl::unexpected(
        MeshError::server_error(shown == nullptr ? std::string("unknown error") : *shown));
  }
  co_return answer;
}

boost::asio::awaitable<tl::expected<std::string, MeshError>> signaling_pin_create(
    std::shared_ptr<SignalingClient> client) {
  JsonValue::Object message;
  message.emplace("type", "pin_create");
  auto reply = co_await signaling_request(client->shared(), std::move(message));
  if (!reply) co_return tl::unexpected(reply.error());
  const auto* pin = reply->find("pin");
  if (pin == nullptr || !pin->as_string()) {
    co_return tl::unexpected(MeshError::server_error("missing pin in response"));
  }
  co_return *pin->as_string();
}

boost::asio::awaitable<tl::expected<PinPeer, MeshError>> signaling_pin_join(
    std::shared_ptr<SignalingClient> client, std::string pin) {
  JsonValue::Object message;
  message.emplace("type", "pin_join");
  message.emplace("pin", std::move(pin));
  auto reply = co_await signaling_request(client->shared(), std::move(message));
  if (!reply) co_return tl::unexpected(reply.error());
  const auto* peer = reply->find("peer");
  // Only a missing peer object is handled here; its contents are checked by
  // signaling_parse_pin_peer.
  if (peer == nullptr) co_return tl::unexpected(MeshError::server_error("missing device_id in peer"));
  co_return signaling_parse_pin_peer(*peer);
}

void signaling_set_possession_proven(SignalingShared& shared) { shared.possession_proven.send(true); }

void signaling_clear_possession_proven(SignalingShared& shared) {
  shared.possession_proven.send(false);
}

// Waits until the possession flag is true and returns false on timeout or when the flag's sender
// goes away.
boost::asio::awaitable<bool> signaling_wait_possession_proven(
    std::shared_ptr<SignalingShared> shared, rt::Clock::duration timeout) {
  // Subscribing before reading the value means that a change between the two steps is not missed.
  auto proven = shared->possession_proven.subscribe();
  if (proven.value()) co_return true;
  auto clock = shared->clock();
  // The deadline is fixed once, so updates that leave the flag false do not extend the wait. If no
  // deadline results, the loop waits without a time limit.
  const auto deadline = rt::deadline_after(*clock, timeout);
  // Released so that this waiter does not itself keep the state alive, and with it the sender it
  // is waiting on.
  shared.reset();
  for (;;) {
    if (!deadline) {
      auto changed = co_await proven.changed();
      if (!changed) co_return false;
      if (*changed) co_return true;
      continue;
    }
    auto woken = co_await (proven.changed() || clock->sleep_until(*deadline));
    if (woken.index() == 1) co_return false;
    auto changed = std::get<0>(std::move(woken));
    if (!changed) co_return false;
    if (*changed) co_return true;
  }
}

std::optional<std::string> signaling_relay_denial_reason(const SignalingClient& client) {
  return client.shared()->relay_denial_reason();
}

std::string http_origin_from_url(std::string_view url) {
  std::string_view scheme = "https://";
  for (const auto& [prefix, origin_scheme] :
       {std::pair<std::string_view, std::string_view>{"wss://", "https://"},
        {"ws://", "http://"},
        {"https://", "https://"},
        {"http://", "http://"}}) {
    if (url.starts_with(prefix)) {
      scheme = origin_scheme;
      url.remove_prefix(prefix.size());
      break;
    }
  }
  // Without a slash, find returns npos and substr keeps the whole remainder.
  return std::string(scheme) + std::string(url.substr(0, url.find('/')));
}

}  // namespace orb::mesh
