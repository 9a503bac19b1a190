/*
 * Answers WebRTC offers that arrive over signaling and feeds the resulting data channels into the
 * ordinary receive path. share_incoming_webrtc_task makes a quick check and spawns
 * share_incoming_webrtc, which takes a waiting slot, asks for a TURN relay, answers and waits for
 * the channel. Once the channel is open, a second task runs the receiver session on it, while the
 * first waits on a small queue for the offer and routes it. A shared counter bounds the answers
 * that wait at one time, and a failed connection ends as a diagnosed failure report.
 */
#include "orb/share/module/share_incoming_webrtc.h"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "orb/log/log.h"
#include "orb/mesh/connection/attempt_journal.h"
#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/webrtc/sdp_exchange.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/runtime/failure_recording.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/stream/stream_receiver.h"
#include "stream/connection_stream.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;

// One place among the answers waiting for their channel, given back when dropped.
class WaitingSlot {
 public:
  // Takes over a place that take_waiting_slot has already counted; constructing a slot adds
  // nothing to the count.
  explicit WaitingSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  // A copy would give the same place back twice.
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;
  ~WaitingSlot() { release(); }
  // Dropping the pointer makes a second call do nothing, so the destructor that follows an early
  // release does not subtract again.
  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

std::optional<WaitingSlot> take_waiting_slot(const std::shared_ptr<std::atomic<std::size_t>>& count) {
  std::size_t held = count->load();
  // Takes a place only if the count has not changed since it was read. When the exchange fails,
  // held receives the current count and the limit is tested again; a plain test followed by an add
  // would let two offers both take the last place.
  do {
    if (held >= kWebRtcAnswersWaiting) return std::nullopt;
  } while (!count->compare_exchange_weak(held, held + 1));
  // Built inside the optional, because a slot can be neither copied nor moved.
  return std::optional<WaitingSlot>(std::in_place, count);
}

asio::awaitable<void> share_webrtc_receive_task(mesh::WebRtcChannel channel, IncomingShareContext share,
                                                rt::BoundedSender<IncomingOffer> handover) {
  // A data channel has no TCP peer address, so the unspecified address with port 0 fills that
  // field.
  ReceiverSessionInputs inputs{webrtc_peer_stream_new(std::move(channel)),
                               asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0),
                               share.identity,
                               share.settings,
                               share.receive,
                               share.store,
                               std::move(handover)};
  inputs.awaiting = share.awaiting;
  auto ended = co_await receiver_session(std::move(inputs));
  if (ended) co_return;
  // A peer that goes away in an expected manner is logged at debug level, so that the error level
  // stays for real failures.
  if (ended.error().is_expected_ending()) {
    log::debug(kShareModuleLogTarget, "WebRTC incoming connection ended before completing a transfer",
               {{"error", ended.error().display()}});
  } else {
    log::error(kShareModuleLogTarget, "WebRTC incoming transfer handler failed",
               {{"error", ended.error().display()}});
  }
}

asio::awaitable<void> report_answer_failure(runtime::Runtime& runtime, const WebRtcAnswering& answering,
                                            const mesh::SignalingClient& client, const proto::Uuid& from,
                                            const mesh::MeshError& error, bool had_turn,
                                            rt::Clock::time_point started) {
  const std::string from_id = proto::uuid_to_string(from);
  log::warn(kShareModuleLogTarget, "WebRTC accept failed", {{"error", error.display()}, {"from", from_id}});
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime.clock->now() - started).count();
  // The elapsed time is clamped at 0 before it becomes unsigned; a clock that stepped back by 5 ms
  // would otherwise give an enormous duration.
  auto journal = mesh::incoming_webrtc_failure_journal(error, had_turn, mesh::signaling_relay_denial_reason(client),
                                                       static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed));
  TransferFailureContext context;
  // The channel did not open, so no byte of a transfer can have moved.
  context.bytes_at_failure = 0;
  context.transport = "webrtc";
  context.direction = proto::FailureDirection::Receive;
  std::vector<std::string> chain{error.display()};
  const auto record = failure_record_now(mesh::mesh_error_code(error), std::move(chain), context, std::move(journal));
  // Awaited before the report, because the report carries the diagnosis along with the record.
  const auto diagnosis = co_await failure_store_diagnose(*answering.failures, record, from);
  runtime::report_failure(runtime, record, diagnosis, std::nullopt);
}

}  // namespace

// Tests each step before the next one relies on it: another kind of event, a payload that is not
// an object, and a missing or non-text type all give false.
bool share_signal_is_webrtc_offer(const mesh::SignalingEvent& event) {
  const auto* signal = std::get_if<mesh::signaling_event::Signal>(&event);
  if (signal == nullptr || !signal->payload.is_object()) return false;
  const auto* type = signal->payload.find("type");
  return type != nullptr && type->as_string() != nullptr && *type->as_string() == "offer";
}

// The arguments come by value or as shared pointers, because the spawned coroutine outlives the
// call that created it.
asio::awaitable<void> share_incoming_webrtc(std::shared_ptr<runtime::Runtime> runtime,
                                            std::shared_ptr<mesh::SignalingClient> client, proto::Uuid from,
                                            proto::JsonValue payload,
                                            std::shared_ptr<const WebRtcAnswering> answering) {
  // This is the check that counts. The one in share_incoming_webrtc_task only looks at the number,
  // so several tasks may pass it together and compete for the last place here.
  auto slot = take_waiting_slot(answering->waiting);
  const std::string from_id = proto::uuid_to_string(from);
  if (!slot) {
    log::warn(kShareModuleLogTarget, "too many WebRTC offers waiting; ignoring this one", {{"from", from_id}});
    co_return;
  }
  log::info(kShareModuleLogTarget, "accepting incoming WebRTC transfer", {{"from", from_id}});
  // Subscribed before the TURN step, so candidates the offerer trickles meanwhile wait here.
  auto events = mesh::signaling_subscribe(*client);
  std::optional<mesh::TurnCredentials> turn;
  // The relay is optional: a failed request is logged and the offer is answered without one.
  auto requested = co_await mesh::signaling_request_turn(client->shared());
  if (requested) {
    turn = std::move(*requested);
  } else {
    log::warn(kShareModuleLogTarget, "could not ask for a TURN relay; answering without one",
              {{"error", requested.error().display()}, {"from", from_id}});
  }
  const bool had_turn = turn.has_value();
  // Read after the TURN request, so the duration in a failure report covers the answer and the
  // connection but not the wait for the relay.
  const auto started = runtime->clock->now();

  mesh::WebRtcGatherEnvironment environment = answering->environment;
  // The shared environment is const, so the clock is filled in on a copy; one that is already set
  // stays.
  if (!environment.clock) environment.clock = runtime->clock;
  // Starts out as the error for an offer without a readable sdp, so that case takes the same
  // failure path below as a connection that did not come up.
  tl::expected<mesh::WebRtcChannel, mesh::MeshError> channel =
      tl::unexpected(mesh::MeshError::sdp_exchange_failed("missing sdp in offer"));
  if (auto offer = mesh::webrtc_sdp_payload_read(payload, "offer")) {
    channel = co_await mesh::webrtc_answer_and_connect(*client, from, *offer, std::move(events), turn, environment);
  }
  // Given back as soon as the wait for the channel is over. Held to the end of the coroutine, it
  // would count a running receive as a waiting answer and turn new offers away.
  slot->release();
  if (!channel) {
    co_await report_answer_failure(*runtime, *answering, *client, from, channel.error(), had_turn, started);
    co_return;
  }

  // This coroutine takes one offer from the queue, so one place is enough.
  auto handover = rt::bounded_queue<IncomingOffer>(1);
  IncomingShareContext share = answering->share;
  (void)rt::spawn(runtime->executor,
                  share_webrtc_receive_task(std::move(*channel), std::move(share), std::move(handover.first)));
  auto offered = co_await handover.second.recv();
  // The session ended without handing over an offer; its own task logs the error if there was one.
  if (!offered) co_return;
  log::info(kShareModuleLogTarget, "WebRTC transfer offer received", {{"file", offered->offer.file_name}});
  co_await answering->route(std::move(*offered), "webrtc");
}

// Refuses early, before a task is spawned, when the limit is already reached. True means that the
// task was spawned and not that the offer was answered, since the task may still find no free
// slot.
bool share_incoming_webrtc_task(const std::shared_ptr<runtime::Runtime>& runtime,
                                std::shared_ptr<mesh::SignalingClient> client, proto::Uuid from,
                                proto::JsonValue payload, std::shared_ptr<const WebRtcAnswering> answering) {
  if (answering->waiting->load() >= kWebRtcAnswersWaiting) {
    log::warn(kShareModuleLogTarget, "too many WebRTC offers waiting; ignoring this one",
              {{"from", proto::uuid_to_string(from)}});
    return false;
  }
  runtime::runtime_spawn(*runtime, share_incoming_webrtc(runtime, std::move(client), from, std::move(payload),
                                                         std::move(answering)));
  return true;
}

}  // namespace orb::share
