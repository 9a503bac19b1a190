/*
 * Runs the receiving side of one connection. receiver_session does the handshake, reads the first
 * offer, looks up what the store knows of it, hands it to the listener and then waits for a
 * decision or a frame from the sender. An accepted offer goes to receive_accepted_transfer, which
 * takes the files one after another from the same stream, with shared counters, progress and
 * cancel token. Its errors come back to receiver_session, which decides whether the acceptance is
 * kept, tells the sender of a refusal and makes sure the progress reaches an end.
 */
#include "orb/share/stream/stream_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include <variant>

#include "orb/log/log.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/transfer/receive_checkpoints.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/stream/stream_frame.h"

namespace orb::share {
namespace {

// "198.18.0.12:40123", as the listener's log lines show a peer.
std::string address_text(const boost::asio::ip::tcp::endpoint& peer) {
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

namespace asio = boost::asio;
using proto::TransferState;

// Publishes a state with the offer's totals and leaves the other fields at their defaults, which
// fits an end before any byte of a file was received.
void publish_plain(ProgressSender& progress, const proto::Uuid& transfer_id,
                   const TransferOffer& offer, TransferState state) {
  TransferProgress value;
  value.state = std::move(state);
  value.transfer_id = transfer_id;
  value.total_bytes = offer.file_size;
  value.total_chunks = offer.total_chunks;
  progress.send(std::move(value));
}

// One result type for both sides of the race between sender and user. `frame` is set only for
// Kind::Frame and `decision` only for Kind::Decision; the other two kinds leave both empty, so
// check `kind` before dereferencing.
struct DecisionWait {
  enum class Kind { Frame, FrameFailed, Decision, DecisionDropped } kind;
  std::optional<Frame> frame;
  std::optional<TransferDecision> decision;
};

asio::awaitable<DecisionWait> wait_frame(PeerStream& stream) {
  auto frame = co_await frame_read_message(stream);
  // The read error itself is dropped: before a decision the session treats every failed read alike
  // and ends as cancelled.
  if (!frame) co_return DecisionWait{DecisionWait::Kind::FrameFailed, {}, {}};
  co_return DecisionWait{DecisionWait::Kind::Frame, std::move(*frame), {}};
}

asio::awaitable<DecisionWait> wait_decision(rt::OneshotReceiver<TransferDecision>& decision) {
  auto value = co_await decision.recv();
  // No value means that the sending half went away without an answer, for example because the
  // offer was destroyed undecided.
  if (!value) co_return DecisionWait{DecisionWait::Kind::DecisionDropped, {}, {}};
  co_return DecisionWait{DecisionWait::Kind::Decision, {}, std::move(*value)};
}

}  // namespace

// Ties an offer to its place in the manifest by file key and size. With entries ("a", 10) and
// ("b", 20), index 1 accepts only key "b" with size 20. The bounds test stands first, so an index
// past the end fails instead of being read.
tl::expected<void, ShareError> receive_batch_offer_check(
    const std::vector<std::pair<std::string, std::uint64_t>>& manifest, std::size_t index,
    const TransferOffer& offer) {
  const ResumeKey key = offer_display_name(offer);
  if (index >= manifest.size() || manifest[index].first != key.file_key ||
      manifest[index].second != offer.file_size) {
    return tl::unexpected(ShareError::protocol(
        fmt::format("batch offer {} does not match its manifest entry", index)));
  }
  return {};
}

namespace {

// The checkpoints of a batch's files, read from the store once for the whole batch
// rather than once per file: only this session writes them while it runs, each only
// once its file is under way. A key that came before in the same batch is looked up
// afresh, since its row is the one this session wrote.
struct BatchRows {
  std::optional<std::vector<ResumeCheckpoint>> rows;
  std::set<std::string> received;

  asio::awaitable<CheckpointReply> find(const ResumeStateStore& store,
                                        const proto::Uuid& transfer_id, std::string file_key) {
    // insert reports false when the key was seen before, and then the cached rows are stale for
    // it. The call also records the key, so it has to run for each file, found or not.
    if (!received.insert(file_key).second) {
      co_return co_await resume_state_lookup_by_transfer(store, transfer_id, std::move(file_key));
    }
    // Read on the first call that needs it. An empty result still sets `rows`, so a transfer
    // without checkpoints is not read again for each file.
    if (!rows) {
      auto read = co_await resume_state_rows_of_transfer(store, transfer_id);
      if (!read) co_return tl::unexpected(std::move(read.error()));
      rows = std::move(*read);
    }
    for (const ResumeCheckpoint& row : *rows) {
      if (row.file_key == file_key) co_return row;
    }
    // No row is not an error: the file simply has no checkpoint to resume from.
    co_return std::optional<ResumeCheckpoint>{};
  }
};

// What receiver_session hands over once the offer is accepted. Most members refer to its locals,
// so this must not outlive that coroutine's wait; resume_row is moved out by the receiving
// function and can be used once.
struct AcceptedReceive {
  PeerStream& stream;
  ReceiverSessionInputs& inputs;
  const ReceiveContext& context;
  const TransferOffer& offer;
  std::optional<ResumeCheckpoint> resume_row;
  std::filesystem::path save_dir;
  ProgressSender& progress;
  rt::CancelToken& cancel;
  proto::Uuid transfer_id;
  const SessionCrypto& session_crypto;
};

// The part of a session after the user (or routing) accepted the offer: every file of the
// transfer into `save_dir`, then a short linger for the sender's last frames.
asio::awaitable<tl::expected<void, ShareError>> receive_accepted_transfer(AcceptedReceive& in) {
  using Result = tl::expected<void, ShareError>;
  PeerStream& stream = in.stream;
  ReceiverSessionInputs& inputs = in.inputs;
  const ReceiveContext& context = in.context;
  rt::Clock& clock = *context.clock;
  const TransferOffer* offer = &in.offer;
  const std::filesystem::path& save_dir = in.save_dir;
  ProgressSender& progress = in.progress;
  rt::CancelToken& cancel = in.cancel;
  const proto::Uuid& transfer_id = in.transfer_id;
  const std::string tid = proto::uuid_to_string(transfer_id);
  const SessionCrypto& session_crypto = in.session_crypto;
  std::optional<ResumeCheckpoint> row = std::move(in.resume_row);

  const auto& manifest = offer->manifest;
  // A missing or empty manifest counts as one file. A manifest with one entry is still checked
  // against the offer, but is_batch stays false for it, so the batch clean-up and summary at the
  // end are skipped.
  const std::size_t total_files = manifest && !manifest->empty() ? manifest->size() : 1;
  const bool is_batch = manifest && manifest->size() >= 2;
  ReceiveCounters counters;
  counters.started = clock.now();
  counters.batch = is_batch;
  counters.batch_total_bytes = offer->file_size;
  // The offer's own size covers just the first file. For a manifest with sizes 10, 20 and 30 the
  // total becomes 60, so progress runs over the whole batch.
  if (manifest && !manifest->empty()) {
    counters.batch_total_bytes = 0;
    for (const auto& entry : *manifest)
      counters.batch_total_bytes += entry.second;
  }
  if (manifest && !manifest->empty()) {
    // The first offer came with the manifest and must agree with its entry 0, before anything is
    // received.
    if (auto matched = receive_batch_offer_check(*manifest, 0, *offer); !matched) {
      co_return tl::unexpected(std::move(matched.error()));
    }
  }

  ReceiveFileArgs args{std::move(row), *offer,      save_dir, inputs.store,    &progress, &counters,
                       cancel,         transfer_id, 0,        &session_crypto, inputs.own_thread};
  if (auto first =
          co_await receiver_receive_file(stream, inputs.settings, context, std::move(args));
      !first) {
    co_return first;
  }
  BatchRows batch_rows;
  // The first file was received without going through find, so its key is entered by hand. If the
  // batch holds the same key again, find then reads the fresh row instead of the cached one.
  batch_rows.received.insert(offer_display_name(*offer).file_key);
  std::size_t files_done = 1;
  // The first file is done, so `index` starts at 1: a batch of three runs through here with 1 and
  // 2. The loop is entered only with at least two entries, which is why `manifest` can be
  // dereferenced below.
  while (files_done < total_files) {
    const std::size_t index = files_done;
    ++files_done;
    auto next = co_await frame_read_timed(stream, clock, kNextBatchOfferWait, "next batch offer");
    if (!next) co_return tl::unexpected(std::move(next.error()));
    // Between two files the sender may stop the batch instead of sending the next offer. No file
    // is under way here, so transferred and confirmed bytes are both the sum of the finished
    // files.
    if (next->header.message_type == MessageType::Cancel) {
      log::info(kReceiverLogTarget, "batch cancelled by sender", {{"transfer_id", tid}});
      TransferProgress value;
      value.state = TransferState{TransferState::Kind::Cancelled, {}};
      value.elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - counters.started);
      value.transfer_id = transfer_id;
      value.bytes_transferred = counters.completed_bytes;
      value.bytes_confirmed = counters.completed_bytes;
      value.total_bytes = counters.batch_total_bytes;
      value.chunks_acked = counters.completed_chunks;
      // The manifest holds names and sizes but no chunk counts, so the chunks of the files still
      // to come are not known and the total is set to those done.
      value.total_chunks = counters.completed_chunks;
      progress.send(std::move(value));
      co_return tl::unexpected(ShareError::cancelled_by_peer());
    }
    if (next->header.message_type != MessageType::Offer) {
      co_return tl::unexpected(
          ShareError::protocol(fmt::format("expected Offer for next batch file, got {}",
                                           message_type_name(next->header.message_type))));
    }
    auto next_offer = transfer_payload_decode_offer(next->payload);
    if (!next_offer) {
      co_return tl::unexpected(share_refuse_invalid_offer(
          kReceiverLogTarget, address_text(inputs.peer_addr),
          share_error_from_payload_decode("invalid offer payload", next_offer.error())));
    }
    // Later offers are held to the manifest of the first one, the offer that was accepted, so the
    // sender can't swap in another file or size partway.
    if (auto matched = receive_batch_offer_check(*manifest, index, *next_offer); !matched) {
      co_return tl::unexpected(std::move(matched.error()));
    }
    // A file of the batch may have been partly received in an earlier session; its checkpoint goes
    // along so that the receive can take it up.
    auto next_row = co_await batch_rows.find(inputs.store, transfer_id,
                                             offer_display_name(*next_offer).file_key);
    if (!next_row) co_return tl::unexpected(std::move(next_row.error()));
    ReceiveFileArgs next_args{std::move(*next_row),
                              std::move(*next_offer),
                              save_dir,
                              inputs.store,
                              &progress,
                              &counters,
                              cancel,
                              transfer_id,
                              static_cast<std::uint32_t>(index),
                              &session_crypto,
                              inputs.own_thread};
    auto received =
        co_await receiver_receive_file(stream, inputs.settings, context, std::move(next_args));
    // One failed file ends the batch. The clean-up below is not reached, so this function leaves
    // the transfer's checkpoints and acceptance in place.
    if (!received) co_return received;
  }

  if (is_batch) {
    // Only after the last file, since these rows are what a broken batch resumes from. All files
    // are already in, so a failure to clear is logged and does not fail the transfer.
    if (auto cleared = resume_state_enqueue_clear_transfer(inputs.store, transfer_id); !cleared) {
      log::warn(kReceiverLogTarget, "failed to clear batch resume state",
                {{"error", cleared.error().display()}, {"transfer_id", tid}});
    }
    receiver_progress_publish(progress, transfer_id, counters.started, counters.completed_bytes,
                              counters.completed_chunks, clock);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - counters.started);
    log::info(
        kReceiverLogTarget, "multi-item batch received and verified successfully",
        {{"transfer_id", tid},
         {"files", total_files},
         {"elapsed_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0))}});
  }
  // Every file is in: a new offer of the same files is a new question, also while the
  // session lingers.
  (void)resume_state_enqueue_clear_accepted(inputs.store, transfer_id);
  (void)co_await frame_read_timed(stream, clock, kSessionLinger, "linger");
  // The result of the linger is ignored above: a last frame, a closed connection and a timeout are
  // all fine once every file is in.
  co_return Result{};
}

// How long a refused sender is given to read the refusal and hang up.
constexpr std::chrono::seconds kRefusalDrain{5};

// An accepted transfer that ends on an error before a file of it published its end (the
// connection broke, the sender vanished, a frame made no sense) still ends for the user:
// its record first, then the terminal value, so the share module reports what happened
// instead of a task that stopped without a word.
// The record is kept under `routed`, the id the share module follows the receive by.
asio::awaitable<void> receive_end_unfinished(ProgressSender& progress,
                                             const proto::Uuid& routed,
                                             const ShareError& error,
                                             const ReceiveContext& context) {
  // Starts from the last published value, so bytes and totals stay as the user last saw them and
  // only the state, speed and remaining time change.
  TransferProgress last = progress.value();
  // A file that published its own end, or a batch cancelled between files, has already told the
  // user; a second end would overwrite the more exact one.
  if (transfer_state_is_terminal(last.state)) co_return;
  if (context.failures != nullptr) {
    // Inserts only if there is no record under this id yet, so one written earlier for the same
    // receive is kept.
    co_await failure_store_insert_if_absent(*context.failures, routed, [&] {
      TransferFailureContext failure_context;
      failure_context.bytes_at_failure = last.bytes_transferred;
      failure_context.direction = proto::FailureDirection::Receive;
      failure_context.phase = proto::FailurePhase::Transferring;
      return failure_record_from_share_error(error, failure_context);
    });
  }
  last.state = error.kind() == ShareError::Kind::Cancelled
                   ? TransferState{TransferState::Kind::Cancelled, {}}
                   : TransferState::failed(error.display());
  last.speed_bps = 0;
  last.remaining = std::chrono::nanoseconds::zero();
  progress.send(std::move(last));
}

}  // namespace

// `inputs` is taken by value and lives in the coroutine's frame, so the references below hold for
// the whole session; the stream, context, clock and identity pointers must be set. The order
// matters: no offer is read before the handshake is done, and no file before the offer is
// accepted. A rejection by the user counts as success, since the session did what it was asked.
asio::awaitable<tl::expected<void, ShareError>> receiver_session(ReceiverSessionInputs inputs) {
  using Result = tl::expected<void, ShareError>;
  PeerStream& stream = *inputs.stream;
  const ReceiveContext& context = *inputs.context;
  rt::Clock& clock = *context.clock;

  // A starting value that both branches below replace.
  tl::expected<SessionCrypto, ShareError> handshake =
      tl::unexpected(ShareError::connection_lost("handshake not started"));
  if (inputs.handshake_limit) {
    auto limited =
        co_await rt::run_until(clock, rt::deadline_after(clock, *inputs.handshake_limit),
                               receiver_handshake(stream, inputs.identity->signing_key, clock));
    if (limited) {
      handshake = std::move(*limited);
    } else {
      handshake = tl::unexpected(ShareError::connection_lost(
          fmt::format("handshake not completed within {}s", inputs.handshake_limit->count())));
    }
  } else {
    handshake = co_await receiver_handshake(stream, inputs.identity->signing_key, clock);
  }
  if (!handshake) co_return tl::unexpected(std::move(handshake.error()));
  // Held through the handshake and given up as soon as the peer has proven its key, so the long
  // wait for the user does not occupy it. After a failed handshake it goes when `inputs` is
  // destroyed.
  inputs.unauthenticated_slot.reset();
  const SessionCrypto& session_crypto = *handshake;
  // Taken with the peer's proven key, so it can only come after the handshake, and held until the
  // decision is in. Without it the session ends before an offer is read.
  auto awaiting =
      awaiting_acceptance_take(inputs.awaiting, session_crypto.peer_identity_key, inputs.peer_addr);
  if (!awaiting) co_return tl::unexpected(ShareError::rejected());

  auto offer_frame = frame_expect(co_await frame_read_timed(stream, clock, kOfferWait, "offer"),
                                  MessageType::Offer);
  if (!offer_frame) co_return tl::unexpected(std::move(offer_frame.error()));
  // The id chosen by the sender in this first frame is used for the rest of the session: store
  // rows, progress and replies.
  const proto::Uuid transfer_id = offer_frame->header.transfer_id;
  const std::string tid = proto::uuid_to_string(transfer_id);
  auto offer = transfer_payload_decode_offer(offer_frame->payload);
  if (!offer) {
    co_return tl::unexpected(share_refuse_invalid_offer(
        kReceiverLogTarget, address_text(inputs.peer_addr),
        share_error_from_payload_decode("invalid offer payload", offer.error())));
  }
  log::info(kReceiverLogTarget, "received transfer offer",
            {{"transfer_id", tid}, {"file", offer->file_name}, {"size", offer->file_size}});

  const ResumeKey key = offer_display_name(*offer);
  const PeerKey& proven = session_crypto.peer_identity_key;
  const OfferedFiles files = offered_files_of_offer(*offer);
  // The store answers everything the offer needs at once; the row by key is only used
  // when the transfer has no row of its own that this peer proves.
  auto read = co_await resume_state_lookup_offer(inputs.store, transfer_id, proven, files,
                                                 inputs.settings.accepted_window, key);
  if (!read) co_return tl::unexpected(std::move(read.error()));
  // The parts of the lookup carry their own errors. This one always matters, while an error in
  // by_key counts only if that row is needed further down.
  if (!read->transfer_rows) co_return tl::unexpected(std::move(read->transfer_rows.error()));
  std::optional<ResumeCheckpoint> row;
  for (ResumeCheckpoint& candidate : *read->transfer_rows) {
    // Copied, not moved, because receive_checkpoint_row_in goes through the same rows again below.
    if (candidate.file_key == key.file_key) row = candidate;
  }
  // A row that this peer's key does not prove must not be resumed from. Dropping it leads to the
  // lookup by key, just as if the transfer had no row.
  if (row && !resume_checkpoint_proven_by(*row, proven)) row.reset();
  // Whoever wrote it: routing tells a resume by the proven key from another key's re-offer.
  const auto checkpoint = receive_checkpoint_row_in(read->transfer_rows, std::span(&*offer, 1));
  const auto accepted_before = receive_accepted_as_read(std::move(read->accepted), transfer_id);
  if (!row) {
    if (!read->by_key) co_return tl::unexpected(std::move(read->by_key.error()));
    row = std::move(*read->by_key);
  }

  TransferProgress initial;
  initial.state = TransferState{TransferState::Kind::WaitingForAccept, {}};
  initial.transfer_id = transfer_id;
  initial.total_bytes = offer->file_size;
  initial.total_chunks = offer->total_chunks;
  // Has to exist before the offer is built, since the listener's side subscribes to it and sees
  // WaitingForAccept as the first state.
  ProgressSender progress(initial);
  rt::CancelToken cancel;
  auto [decision_sender, decision] = rt::oneshot<TransferDecision>();
  std::optional<std::filesystem::path> checkpoint_dir;
  std::optional<PeerKey> checkpoint_peer_key;
  // Passed along with the offer so that routing knows the folder and the peer key of the earlier
  // attempt.
  if (checkpoint) {
    checkpoint_dir = checkpoint->save_dir;
    checkpoint_peer_key = checkpoint->peer_key;
  }
  // The offer is copied because the session goes on using it. The decision sender is moved in, so
  // if the offer is dropped unanswered the wait below ends as DecisionDropped.
  IncomingOffer incoming{*offer,           std::move(checkpoint_dir),  checkpoint_peer_key,
                         inputs.peer_addr, progress.subscribe(),       cancel,
                         proven,           std::move(decision_sender), inputs.transport};
  // Must run before the send, which moves `incoming` away.
  receive_offer_note_accepted(incoming, transfer_id, accepted_before);
  if (!co_await inputs.listener.send(std::move(incoming))) {
    co_return tl::unexpected(ShareError::protocol("listener dropped"));
  }

  // The sender's frame is listed first, so it wins when both are ready together.
  auto raced = co_await rt::select_biased(wait_frame(stream), wait_decision(decision));
  // Both alternatives of the variant are a DecisionWait, so the side that won no longer matters
  // and `kind` alone tells what happened.
  DecisionWait waited = std::visit([](auto& v) { return std::move(v); }, raced);
  switch (waited.kind) {
    case DecisionWait::Kind::Frame:
      // Cancel is the only message a sender may send while the user decides; another type ends the
      // session as a protocol error.
      if (waited.frame->header.message_type == MessageType::Cancel) {
        publish_plain(progress, transfer_id, *offer,
                      TransferState{TransferState::Kind::Cancelled, {}});
        log::info(kReceiverLogTarget, "transfer cancelled by sender before accept",
                  {{"transfer_id", tid}});
        co_return tl::unexpected(ShareError::cancelled_by_peer());
      }
      co_return tl::unexpected(
          ShareError::protocol(fmt::format("unexpected message during decision: {}",
                                           message_type_name(waited.frame->header.message_type))));
    case DecisionWait::Kind::FrameFailed:
      // The sender is gone, so there is nothing left to accept: the Cancelled state lets whoever
      // shows the offer take it down.
      publish_plain(progress, transfer_id, *offer,
                    TransferState{TransferState::Kind::Cancelled, {}});
      co_return tl::unexpected(ShareError::cancelled());
    case DecisionWait::Kind::DecisionDropped:
      co_return tl::unexpected(ShareError::protocol("decision channel dropped"));
    case DecisionWait::Kind::Decision:
      break;
  }
  // The question is answered, so the place is freed now and not after a transfer that may run for
  // a long time.
  awaiting.reset();
  if (waited.decision->kind == TransferDecision::Kind::Reject) {
    if (auto sent = co_await frame_write_message(stream, MessageType::Reject, transfer_id, {});
        !sent) {
      co_return tl::unexpected(std::move(sent.error()));
    }
    // Nothing was recorded as accepted, so there is nothing to clear, and the rejection ends the
    // session without an error.
    co_return Result{};
  }
  // Recorded before the first byte, so that a link that breaks midway finds the acceptance when
  // the sender reconnects. It is cleared when all files are in or when the transfer ends for good.
  receive_record_accepted(inputs.store, transfer_id, proven, files, waited.decision->save_dir);
  AcceptedReceive accepted{stream,       inputs,    context,   *offer,         std::move(row),
                           waited.decision->save_dir, progress, cancel, transfer_id,
                           session_crypto};
  auto received = co_await receive_accepted_transfer(accepted);
  // Ended for good (cancelled, refused): a re-offer of it is a new question. A broken link
  // keeps it for the sender's reconnect.
  if (!received && !receive_failure_keeps_acceptance(received.error())) {
    (void)resume_state_enqueue_clear_accepted(inputs.store, transfer_id);
  }
  // The drain runs only if the refusal was written; when even that fails, the link is gone and
  // there is no one to wait for.
  if (!received && receive_failure_is_refusal(received.error())) {
    // The sender is told why and stops, rather than taking the closing connection for a
    // broken link and offering again.
    if (co_await frame_write_message(
            stream, MessageType::Refused, transfer_id,
            share_error_refusal_encode(received.error(), kMaxSmallFramePayload))) {
      // A sender still streaming has chunks on their way; they are dropped until it
      // has read the refusal and hung up.
      co_await receive_drain_until_closed(stream, clock, kRefusalDrain);
    }
  }
  // The id comes from the first offer, also when a batch broke at a later file, because that is
  // the offer the listener was given.
  if (!received) {
    co_await receive_end_unfinished(progress, proto::Uuid{offer_identity_key(*offer)},
                                    received.error(), context);
  }
  co_return received;
}

}  // namespace orb::share
