/*
 * Runs both sides of the SDP offer and answer exchange over signaling, then hands the connection
 * to the data channel wait. The offerer gathers candidates, sends its offer and waits for the
 * answer, while the answerer parses the offer, gathers and replies. Each message can carry the
 * sender's relayed address, which the receiving side permits on its own relay before the event
 * loop starts. The signaling receiver finally moves into a spawned forwarder, joined to the data
 * channel wait by a queue of candidates.
 */
#include "orb/mesh/webrtc/sdp_exchange.h"

#include <boost/asio/this_coro.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/task_handle.h"

namespace orb::mesh {

namespace asio = boost::asio;
using asio::ip::udp;

// The relay_addr key is written even without a relay, then as null. webrtc_sdp_payload_read takes
// a null and a missing key alike, since it parses only a string.
proto::JsonValue webrtc_sdp_payload(std::string_view type, const std::string& sdp,
                                    const std::optional<udp::endpoint>& relay) {
  proto::JsonValue::Object payload;
  payload["type"] = proto::JsonValue(std::string(type));
  payload["sdp"] = proto::JsonValue(sdp);
  payload["relay_addr"] =
      relay ? proto::JsonValue(socket_address_text(SocketAddress{relay->address(), relay->port(), 0}))
            : proto::JsonValue(nullptr);
  return proto::JsonValue(std::move(payload));
}

// A wrong type or a missing or non-string sdp yields nothing: an "answer" payload read as "offer"
// is simply no match. A relay_addr that can't be parsed does not reject the message, it only
// leaves the relay empty.
std::optional<SdpPayload> webrtc_sdp_payload_read(const proto::JsonValue& payload, std::string_view type) {
  const auto* kind = payload.find("type");
  if (kind == nullptr || kind->as_string() == nullptr || *kind->as_string() != type) return std::nullopt;
  const auto* sdp = payload.find("sdp");
  if (sdp == nullptr || sdp->as_string() == nullptr) return std::nullopt;
  SdpPayload read{*sdp->as_string(), std::nullopt};
  if (const auto* relay = payload.find("relay_addr"); relay != nullptr && relay->as_string() != nullptr) {
    if (auto parsed = socket_address_parse(*relay->as_string())) read.relay = udp::endpoint(parsed->address, parsed->port);
  }
  return read;
}

// Has no deadline of its own, so the caller races it against a sleep. It holds the receiver and
// the target by reference, and both must live until it ends.
asio::awaitable<tl::expected<SdpPayload, MeshError>> webrtc_await_sdp_answer(
    rt::BroadcastReceiver<SignalingEvent>& events, const proto::Uuid& target) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::BroadcastRecvError::Kind::Closed) {
        co_return tl::unexpected(MeshError::sdp_exchange_failed("signaling closed before SDP answer"));
      }
      log::debug(kWebRtcLogTarget, "signaling broadcast lagged while awaiting SDP answer",
                 {{"skipped", event.error().missed}});
      // Lagging is not fatal, as the answer may still be to come. If it was among the skipped
      // events, the wait goes on until the caller's timeout or the closing of the channel.
      continue;
    }
    const auto* signal = std::get_if<signaling_event::Signal>(&*event);
    // The broadcast carries other kinds of events and signals from other peers, so both the kind
    // and the sender must match before the payload is read.
    if (signal == nullptr || signal->from != target) continue;
    if (auto answer = webrtc_sdp_payload_read(signal->payload, "answer")) co_return std::move(*answer);
  }
}

namespace {

// Covers only the candidates written in the SDP itself. Later ones reach the connection through
// the queue.
std::vector<udp::endpoint> candidate_addresses(const webrtc::SessionDescription& description) {
  std::vector<udp::endpoint> addresses;
  for (const auto& candidate : description.candidates) addresses.push_back(candidate.address);
  return addresses;
}

// Permits the peer's relayed address on this side's relay and waits for the answer.
asio::awaitable<tl::expected<void, MeshError>> permit_peer_relay(const IceGathering& gathering,
                                                                 const std::optional<udp::endpoint>& peer_relay,
                                                                 rt::Clock& clock) {
  // A permission makes sense only if this side has a relay and the peer named one. Otherwise there
  // is nothing to do, and that counts as success.
  if (!gathering.relay || !peer_relay) co_return tl::expected<void, MeshError>{};
  // The request must leave through the primary socket, since a TURN allocation is bound to the
  // address and port that created it.
  auto permitted = co_await turn_client_create_permission(gathering.relay->auth, *gathering.primary.socket, clock,
                                                          *peer_relay);
  if (!permitted) co_return tl::unexpected(MeshError::relay_allocation_failed("TURN permission: " + permitted.error().display()));
  co_return tl::expected<void, MeshError>{};
}

}  // namespace

asio::awaitable<tl::expected<WebRtcChannel, MeshError>> webrtc_offer_and_connect(
    SignalingClient& signaling, const proto::Uuid& target, const std::optional<TurnCredentials>& turn,
    const WebRtcGatherEnvironment& environment) {
  rt::Clock& clock = *environment.clock;
  const std::string target_id = proto::uuid_to_string(target);
  auto gathering = co_await webrtc_gather_and_connect(turn, RelayPolicy::Auto, webrtc::PeerRole::Offerer, environment);
  if (!gathering) co_return tl::unexpected(std::move(gathering.error()));
  // The channel has to exist before create_offer, or the offer would not describe it.
  gathering->peer->add_data_channel(std::string(kWebRtcChannelLabel), true, true);
  const std::string offer = gathering->peer->create_offer();
  // An empty string is how a failed offer shows itself here.
  if (offer.empty()) co_return tl::unexpected(MeshError::sdp_exchange_failed("failed to create SDP offer"));
  const std::optional<udp::endpoint> relayed =
      gathering->relay ? std::optional(gathering->relay->relayed) : std::nullopt;
  log::debug(kWebRtcLogTarget, "sending SDP offer", {{"target_id", target_id}});
  // Subscribing before sending matters: an answer that came back quickly would otherwise be
  // broadcast with no receiver to hold it.
  auto events = signaling_subscribe(signaling);
  if (auto sent = signaling_send_signal(signaling, target, webrtc_sdp_payload("offer", offer, relayed)); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  // Index 1 means the sleep won. Index 0 holds the waiter's result, which can itself be an error
  // if signaling closed.
  auto waited = co_await rt::select_biased(webrtc_await_sdp_answer(events, target), clock.sleep_for(kWebRtcAnswerWait));
  if (waited.index() == 1) co_return tl::unexpected(MeshError::sdp_exchange_failed("timed out waiting for SDP answer"));
  auto answer = std::move(std::get<0>(waited));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  auto description = webrtc::Peer::parse_description(answer->sdp);
  if (!description) {
    co_return tl::unexpected(MeshError::sdp_exchange_failed("invalid SDP answer: " + description.error().message));
  }
  // The peer takes its time from the gathering's stack clock, while the waits and TURN requests
  // use the environment's clock.
  if (auto accepted = gathering->peer->accept_answer(*description, gathering->stack_clock->now()); !accepted) {
    co_return tl::unexpected(MeshError::sdp_exchange_failed("failed to accept answer: " + accepted.error().message));
  }
  // Awaited before the event loop starts, because a TURN server drops traffic from addresses that
  // have no permission.
  if (auto permitted = co_await permit_peer_relay(*gathering, answer->relay, clock); !permitted) {
    co_return tl::unexpected(std::move(permitted.error()));
  }
  log::info(kWebRtcLogTarget, "SDP answer accepted, starting RTC event loop", {{"target_id", target_id}});
  // The sending half goes to the forwarder and the receiving half to the data channel wait. The
  // receiver can be moved now because webrtc_await_sdp_answer has finished with its reference, and
  // events queued behind the answer move along with it.
  auto queue = rt::unbounded_queue<webrtc::Candidate>();
  (void)rt::spawn(co_await asio::this_coro::executor,
                  webrtc_trickle_forwarder(std::move(events), target, std::move(queue.first)));
  // A named value: g++ 12 destroys an aggregate temporary in a co_await twice.
  WebRtcRemote remote{answer->relay, candidate_addresses(*description), target_id};
  co_return co_await webrtc_wait_data_channel_open(std::move(*gathering), std::move(remote), RelayPolicy::Auto,
                                                   std::move(queue.second), environment.clock);
}

// The receiver comes in already subscribed, so events that arrive while this side gathers can wait
// in it. It is taken by value because it ends up owned by the forwarder.
asio::awaitable<tl::expected<WebRtcChannel, MeshError>> webrtc_answer_and_connect(
    SignalingClient& signaling, const proto::Uuid& from, const SdpPayload& offer,
    rt::BroadcastReceiver<SignalingEvent> events, const std::optional<TurnCredentials>& turn,
    const WebRtcGatherEnvironment& environment) {
  rt::Clock& clock = *environment.clock;
  const std::string from_id = proto::uuid_to_string(from);
  // Parsed before gathering, so a malformed offer costs neither sockets nor a TURN allocation.
  auto description = webrtc::Peer::parse_description(offer.sdp);
  if (!description) co_return tl::unexpected(MeshError::sdp_exchange_failed("invalid SDP offer: " + description.error().message));
  auto gathering = co_await webrtc_gather_and_connect(turn, RelayPolicy::Auto, webrtc::PeerRole::Answerer, environment);
  if (!gathering) co_return tl::unexpected(std::move(gathering.error()));
  // One call both applies the remote description and produces the text of the answer.
  auto answer = gathering->peer->accept_offer(*description, gathering->stack_clock->now());
  if (!answer) co_return tl::unexpected(MeshError::sdp_exchange_failed("failed to accept offer: " + answer.error().message));
  const std::optional<udp::endpoint> relayed =
      gathering->relay ? std::optional(gathering->relay->relayed) : std::nullopt;
  log::debug(kWebRtcLogTarget, "sending SDP answer", {{"from_id", from_id}});
  // The answer goes out before this side's own permission is requested, so the offerer learns the
  // relayed address without waiting for that round trip.
  if (auto sent = signaling_send_signal(signaling, from, webrtc_sdp_payload("answer", *answer, relayed)); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  if (auto permitted = co_await permit_peer_relay(*gathering, offer.relay, clock); !permitted) {
    co_return tl::unexpected(std::move(permitted.error()));
  }
  log::info(kWebRtcLogTarget, "SDP answer sent, starting RTC event loop", {{"from_id", from_id}});
  auto queue = rt::unbounded_queue<webrtc::Candidate>();
  (void)rt::spawn(co_await asio::this_coro::executor,
                  webrtc_trickle_forwarder(std::move(events), from, std::move(queue.first)));
  // These are the offerer's addresses, taken from the description parsed at the start, together
  // with its relay if it sent one.
  WebRtcRemote remote{offer.relay, candidate_addresses(*description), from_id};
  co_return co_await webrtc_wait_data_channel_open(std::move(*gathering), std::move(remote), RelayPolicy::Auto,
                                                   std::move(queue.second), environment.clock);
}

}  // namespace orb::mesh
