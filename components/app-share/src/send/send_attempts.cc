/*
 * Carries a send through a bounded number of attempts, each of which refreshes the target,
 * connects and hands the connection to the AttemptSender. An interruption pauses the transfer,
 * waits for the back-off and starts the next attempt; a success returns the transport's label. Any
 * other error, or one on the last attempt, ends the transfer through finish_failed. The failure
 * record is stored before finish_failed runs, as the caller knows more about the failure than it
 * does. Loop and sender share the progress value, from which the phase and the byte counts of a
 * failure are read.
 */
#include "send/send_attempts.h"

#include <algorithm>
#include <chrono>

#include "orb/log/log.h"
#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/send/send_task.h"
#include "orb/share/send/transfer_manager.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using Kind = ShareError::Kind;
using StateKind = proto::TransferState::Kind;

// The kinds that a new connection may cure. Promote is among them because it ends a session so
// that the transfer can continue elsewhere. Other kinds, such as Rejected or Cancelled, end the
// transfer on the attempt where they occur.
bool is_interruption(const ShareError& error) {
  return error.kind() == Kind::Io || error.kind() == Kind::ConnectionLost ||
         error.kind() == Kind::Promote;
}

TransferFailureContext send_context(const TransferProgress& last,
                                    std::optional<std::string> transport,
                                    std::optional<proto::FailurePhase> phase) {
  TransferFailureContext context;
  context.direction = proto::FailureDirection::Send;
  context.bytes_at_failure = last.bytes_transferred;
  context.transport = std::move(transport);
  context.phase = phase;
  return context;
}

// A refusal and a cancel have states of their own without a text; the remaining kinds become a
// failed state that carries the error's text.
proto::TransferState terminal_state(const ShareError& error) {
  if (error.kind() == Kind::Rejected) return {StateKind::Rejected, {}};
  if (error.kind() == Kind::Cancelled) return {StateKind::Cancelled, {}};
  return proto::TransferState::failed(error.display());
}

void clear_resume_rows(const AttemptLoop& loop, const std::string& id) {
  auto cleared = resume_state_enqueue_clear_transfer(*loop.resume_store, loop.transfer_id);
  // An error here is logged and not passed on, so the record and the terminal value still follow.
  if (!cleared) {
    log::warn(kManagerLogTarget, "failed to clear sender resume state after terminal failure",
              {{"error", cleared.error().display()}, {"transfer_id", id}});
  }
}

// Keeps the record unless the transfer has one already: the first failure stored for a
// transfer (the user's cancel recorded by the share module, say) is the one that stays.
asio::awaitable<void> record_failure(const AttemptLoop& loop, proto::FailureRecord record) {
  // The lambda moves the record out, so it yields the full record for one call only. The record
  // lives in this coroutine's frame until the insert has been awaited.
  co_await failure_store_insert_if_absent(
      *loop.failures, loop.transfer_id, [&] { return std::move(record); },
      loop.target->device_id);
}

// Rows cleared, the failure logged, a record made sure of, the terminal value last.
asio::awaitable<void> finish_failed(const AttemptPolicy& policy, const AttemptLoop& loop,
                                    const ShareError& error) {
  const std::string id = proto::uuid_to_string(loop.transfer_id);
  if (policy.clear_rows_first) clear_resume_rows(loop, id);
  log_share_error(error, loop.transfer_id, policy.terminal_message);
  if (!policy.clear_rows_first) clear_resume_rows(loop, id);

  const proto::TransferState state = terminal_state(error);
  {
    // This record is a fallback without a transport; the callers in run_send_attempts have stored
    // theirs already, and the first one stays. The phase must be taken before the terminal value
    // is sent, since send_failure_phase has none for a terminal state.
    const TransferProgress last = loop.progress->value();
    proto::FailureRecord record = failure_record_from_share_error(
        error, send_context(last, std::nullopt, send_failure_phase(last.state)));
    co_await record_failure(loop, std::move(record));
  }

  // The counters are carried over so that the terminal value still shows how far the transfer got.
  // Fields not set here keep the defaults of a new TransferProgress.
  const TransferProgress last = loop.progress->value();
  TransferProgress final_value;
  final_value.state = state;
  final_value.elapsed = last.elapsed;
  final_value.transfer_id = loop.transfer_id;
  final_value.bytes_transferred = last.bytes_transferred;
  final_value.bytes_confirmed = last.bytes_confirmed;
  final_value.total_bytes = last.total_bytes;
  final_value.chunks_acked = last.chunks_acked;
  final_value.total_chunks = last.total_chunks;
  // Sent last: whoever reacts to the terminal state can already look up the failure record, whose
  // insert has been awaited above.
  loop.progress->send(std::move(final_value));
}

std::string addresses_text(const std::vector<mesh::SocketAddress>& addresses) {
  std::string text;
  for (const auto& address : addresses) {
    if (!text.empty()) text += ", ";
    text += mesh::socket_address_text(address);
  }
  return text;
}

// A device that restarted listens on a new port, which only its new announcement
// carries: every attempt after the first dials what the device list shows now (what it
// had when the device is not listed at the moment).
asio::awaitable<void> refresh_target(const AttemptLoop& loop, std::uint32_t attempt,
                                     const std::string& id) {
  // The list is not asked on the first attempt or without a source, and the log line then reports
  // listed as true.
  bool listed = true;
  if (loop.targets != nullptr && attempt > 1) {
    auto now = co_await loop.targets->current(loop.target->device_id);
    listed = now.has_value();
    // Written through the pointer into the task's own target, so a sender that reads the same
    // object sees the new addresses, route and key too.
    if (now) *loop.target = share_refreshed_target(*loop.target, *now);
  }
  log::info(kManagerLogTarget, "dialling the chosen device",
            {{"transfer_id", id},
             {"attempt", attempt},
             {"listed", listed},
             {"addresses", addresses_text(loop.target->addresses)},
             {"quic_addresses", addresses_text(loop.target->vouched_addresses)}});
}

asio::awaitable<void> pause(const AttemptLoop& loop) {
  co_await sender_transfer_notify(*loop.progress, *loop.resume_store, loop.transfer_id);
}

}  // namespace

boost::asio::awaitable<tl::expected<void, ShareError>> quic_send_attempt(
    QuicBatchSender& quic, std::shared_ptr<mesh::QuicConnection> connection, bool resumed,
    const QuicBatchInput& batch) {
  if (resumed) co_return co_await quic.send_batch_0rtt(std::move(connection), batch);
  co_return co_await quic.send_batch(std::move(connection), batch);
}

boost::asio::awaitable<AttemptSend> AttemptSender::send(mesh::ConnectedPeer connection) {
  if (auto* stream = std::get_if<mesh::connected_peer::Stream>(&connection)) {
    co_return co_await over_stream(std::move(stream->connection));
  }
  if (auto* resumed = std::get_if<mesh::connected_peer::QuicResumed>(&connection)) {
    co_return co_await over_quic(std::move(resumed->connection), true);
  }
  // Reached when the variant holds neither of the two kinds tested above. std::get throws if it is
  // not a Quic connection either, so a new alternative needs its own branch before this one.
  co_return co_await over_quic(
      std::move(std::get<mesh::connected_peer::Quic>(connection).connection), false);
}

// The delay doubles from 500 ms and is capped at 8 s: attempts 1 to 5 give 0.5, 1, 2, 4 and 8 s,
// and attempt 6 would give 16 s, which becomes 8 s.
rt::Clock::duration reconnect_backoff_delay(std::uint32_t attempt) {
  // Attempt 0 counts as 1. Without this, n - 1 would wrap around to the largest 32-bit value and
  // give the longest delay instead of the shortest.
  const std::uint32_t n = std::max<std::uint32_t>(attempt, 1);
  const std::uint32_t exponent = std::min<std::uint32_t>(n - 1, 6);
  const auto delay = std::chrono::milliseconds(500) * (std::int64_t{1} << exponent);
  return std::min<rt::Clock::duration>(delay, std::chrono::seconds(8));
}

asio::awaitable<void> reconnect_backoff(std::uint32_t attempt, const rt::CancelToken& cancel,
                                        rt::Clock& clock) {
  // The return does not tell the caller whether the wait was cut short; run_send_attempts finds
  // out from the token at the top of its next round.
  if (cancel.is_cancelled()) co_return;
  // The token is listed first, so a cancel that lands with the deadline wins.
  (void)co_await rt::select_biased(cancel.cancelled(),
                                   clock.sleep_for(reconnect_backoff_delay(attempt)));
}

// Maps the last published progress state to the phase named in a failure record. A send that
// breaks while the value says KeyExchanging is recorded as Handshake. Paused counts as
// Transferring, and states without a case here give no phase.
std::optional<proto::FailurePhase> send_failure_phase(const proto::TransferState& state) {
  switch (state.kind) {
    case StateKind::WaitingForAccept:
      return proto::FailurePhase::AwaitingAccept;
    case StateKind::KeyExchanging:
      return proto::FailurePhase::Handshake;
    case StateKind::Transferring:
    case StateKind::Paused:
    case StateKind::Verifying:
      return proto::FailurePhase::Transferring;
    default:
      return std::nullopt;
  }
}

void publish_key_exchanging(ProgressSender& progress) {
  TransferProgress value = progress.value();
  value.state = {StateKind::KeyExchanging, {}};
  progress.send(std::move(value));
}

asio::awaitable<std::optional<std::string>> run_send_attempts(const AttemptPolicy& policy,
                                                              const AttemptLoop& loop,
                                                              AttemptSender& sender) {
  const std::string id = proto::uuid_to_string(loop.transfer_id);
  for (std::uint32_t attempt = 1; attempt <= kSendAttempts; ++attempt) {
    // Checked at the start of every round, so a cancel during the back-off ends the transfer
    // before another dial.
    if (loop.cancel.is_cancelled()) {
      const ShareError cancelled = ShareError::cancelled();
      // Stored here without a phase. Left to finish_failed, a cancel that arrives while the value
      // says Paused would be recorded with the Transferring phase.
      proto::FailureRecord record = failure_record_from_share_error(
          cancelled, send_context(loop.progress->value(), std::nullopt, std::nullopt));
      co_await record_failure(loop, std::move(record));
      co_await finish_failed(policy, loop, cancelled);
      co_return std::nullopt;
    }

    // The refresh must come before before_connect, because the work started there may depend on
    // the target, as the single-file sender's does on the route.
    co_await refresh_target(loop, attempt, id);
    co_await sender.before_connect();
    auto connected = co_await loop.connector->connect(*loop.target, loop.transfer_id);
    if (!connected) {
      const mesh::ConnectFailure& failure = connected.error();
      const std::string text = failure.error.display();
      log::warn(kManagerLogTarget, policy.connect_failed,
                {{"error", text}, {"transfer_id", id}, {"attempt", attempt}});
      if (attempt == kSendAttempts) {
        // The record is built from the connect failure itself, with its code and journal. The
        // ConnectionLost error made below keeps just the text, so the record has to be stored
        // first.
        const ConnectFailure connect_failure{
            mesh::mesh_error_code(failure.error), {text}, failure.journal};
        proto::FailureRecord record = failure_record_from_connect_error(
            connect_failure, send_context(loop.progress->value(), std::nullopt, std::nullopt));
        co_await record_failure(loop, std::move(record));
        const ShareError lost = ShareError::connection_lost(text);
        co_await finish_failed(policy, loop, lost);
        co_return std::nullopt;
      }
      co_await pause(loop);
      // With six attempts there are at most five waits, together 0.5 + 1 + 2 + 4 + 8 = 15.5 s.
      co_await reconnect_backoff(attempt, loop.cancel, *loop.clock);
      continue;
    }

    AttemptSend sent = co_await sender.send(std::move(*connected));
    if (sent.result) co_return std::move(sent.success_label);
    const ShareError error = std::move(sent.result.error());

    // All three must hold for a retry: the sender has not declared the error final, its kind is an
    // interruption, and an attempt is left. A final_context therefore stops even an Io error on
    // the first attempt.
    if (!sent.final_context && is_interruption(error) && attempt < kSendAttempts) {
      // The signal means that a faster path has just answered, so waiting would gain nothing. The
      // reconnect still uses up one of the attempts.
      if (error.kind() == Kind::Promote && !sent.over_quic && policy.promoting) {
        log::info(kManagerLogTarget, *policy.promoting,
                  {{"transfer_id", id}, {"attempt", attempt}});
        co_await pause(loop);
        continue;
      }
      log::warn(kManagerLogTarget,
                sent.over_quic ? policy.quic_interrupted : policy.stream_interrupted,
                {{"error", error.display()}, {"transfer_id", id}, {"attempt", attempt}});
      co_await pause(loop);
      co_await reconnect_backoff(attempt, loop.cancel, *loop.clock);
      continue;
    }

    const TransferProgress last = loop.progress->value();
    // The sender's own context wins. Otherwise the bytes and the phase come from the progress
    // value, which still holds the state in which the send broke off.
    TransferFailureContext context =
        sent.final_context
            ? *sent.final_context
            : send_context(last, sent.failure_transport, send_failure_phase(last.state));
    proto::FailureRecord record = failure_record_from_share_error(error, context);
    co_await record_failure(loop, std::move(record));
    co_await finish_failed(policy, loop, error);
    co_return std::nullopt;
  }
  // Every outcome of the last attempt returns above.
  co_return std::nullopt;
}

}  // namespace orb::share
