/*
 * Receives a batch of files over one QUIC connection: a control stream carries the manifest, the
 * answer and any cancel, and each file arrives on its own stream. quic_receive_batch checks the
 * peer and its manifest, passes the offer on, and waits in wait_pending_offer for a decision or a
 * change of mind by the sender. After an accept, quic_batch_receive_loop runs the file streams,
 * sharing one QuicReceiveBatch among them. The ending then settles in a fixed order what the
 * sender is told, what goes on record, which state is published and what is kept for a resume.
 */
#include "orb/share/quic/quic_batch_receive.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <variant>

#include "orb/log/log.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/task_handle.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/quic/quic_control_frame.h"
#include "orb/share/quic/quic_stream_io.h"
#include "orb/share/transfer/partial_sweep.h"
#include "orb/share/transfer/receive_checkpoints.h"
#include "orb/share/transfer/received_file.h"
#include "orb/share/transfer/received_path.h"
#include "orb/share/quic/replay_window.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/wire/protocol_version.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/core/log_targets.h"
#include "orb/rt/operation_set.h"

namespace orb::share {
namespace {

// How long the rows read while the offer was pending stand for the rows at the accept.
constexpr std::chrono::milliseconds kQuicRowsFreshness{250};

// "198.18.0.12:40123", as the listener's log lines show a peer.
std::string address_text(const boost::asio::ip::tcp::endpoint& peer) {
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

namespace asio = boost::asio;
using proto::TransferState;

// The first eight bytes as 16 hex digits, enough to tell peers apart in a log line.
std::string short_key(const PeerKey& key) {
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) text += fmt::format("{:02x}", key[i]);
  return text;
}

// The halves are shared because the receive loop's watcher reads from recv while the batch itself
// still writes to send.
struct ControlStream {
  std::shared_ptr<QuicStreamSendHalf> send;
  std::shared_ptr<QuicStreamRecvHalf> recv;
};

ControlStream control_stream_of(mesh::QuicStreamPair pair) {
  return ControlStream{std::make_shared<QuicStreamSendHalf>(std::move(pair.send)),
                       std::make_shared<QuicStreamRecvHalf>(std::move(pair.recv))};
}

// One empty frame, the end of the stream, and a short wait until the peer read both;
// the outcome is the caller's to ignore or not.
asio::awaitable<tl::expected<void, ShareError>> answer_and_finish(ControlStream& control,
                                                                  ControlKind kind,
                                                                  rt::Clock& clock) {
  if (auto written =
          co_await quic_control_frame_write(*control.send, static_cast<std::uint8_t>(kind), {});
      !written) {
    co_return written;
  }
  if (auto finished = co_await control.send->finish(); !finished) {
    co_return tl::unexpected(ShareError::io(std::move(finished.error())));
  }
  // Waits no longer than kQuicDrainWait, so a peer that never acknowledges cannot hold the batch
  // open.
  co_await quic_linger_acknowledged(*control.send, clock, kQuicDrainWait);
  co_return tl::expected<void, ShareError>{};
}

// Changes only the state and keeps the counts last published; speed and remaining time go to zero
// because nothing moves any more.
void publish_state(ProgressSender& progress, TransferState state) {
  TransferProgress value = progress.value();
  value.state = std::move(state);
  value.speed_bps = 0;
  value.remaining = std::chrono::nanoseconds::zero();
  progress.send(std::move(value));
}

// What ended the wait for the decision.
struct PendingEnd {
  // wait_pending_offer sets exactly one of the two. A result may also be a success, as after a
  // reject.
  std::optional<tl::expected<void, ShareError>> result;  // the batch ends with it
  std::optional<TransferDecision> accepted;
};

// Gives both sides of the race one type. Index 0 is a control frame or its read error; index 1 is
// the decision, empty when its sender went away without deciding.
struct FrameOrDecision {
  std::variant<tl::expected<ControlFrame, ShareError>, std::optional<TransferDecision>> value;
};

asio::awaitable<FrameOrDecision> next_frame(QuicRecvHalf& control, rt::Clock& clock) {
  // Into a local first: g++ 12 destroys a co_await's result inside a braced initializer
  // before the member is built from it, so a failed read's error would be freed twice.
  auto frame = co_await quic_control_frame_read(control, clock, std::nullopt);
  co_return FrameOrDecision{std::move(frame)};
}

asio::awaitable<FrameOrDecision> next_decision(rt::OneshotReceiver<TransferDecision>& decision) {
  auto value = co_await decision.recv();
  if (!value) co_return FrameOrDecision{std::optional<TransferDecision>{}};
  co_return FrameOrDecision{std::optional<TransferDecision>(std::move(*value))};
}

// The peer's control stream, which it must open within kQuicFirstStreamWait: a peer that
// proves a key and then sits on the connection holds it for no longer.
asio::awaitable<tl::expected<mesh::QuicStreamPair, ShareError>> quic_accept_first_stream(
    mesh::QuicConnection& connection, rt::Clock& clock) {
  // Two layers come back: the outer one is empty when the deadline passed, the inner one holds the
  // accept's own outcome.
  auto accepted = co_await rt::run_until(clock, rt::deadline_after(clock, kQuicFirstStreamWait),
                                         mesh::quic_accept_bidi_stream(connection));
  if (!accepted) {
    co_return tl::unexpected(ShareError::connection_lost(
        fmt::format("the peer opened no control stream within {}s", kQuicFirstStreamWait.count())));
  }
  if (!*accepted)
    co_return tl::unexpected(ShareError::connection_lost(accepted->error().display()));
  co_return std::move(**accepted);
}

// A fresh control stream that re-offers the same transfer within the limits, or none.
asio::awaitable<std::optional<ControlStream>> rebind_control(mesh::QuicConnection& connection,
                                                             const proto::Uuid& transfer_id,
                                                             rt::Clock& clock) {
  auto accepted = co_await rt::run_until(clock, rt::deadline_after(clock, kQuicRebindWait),
                                         mesh::quic_accept_bidi_stream(connection));
  if (!accepted || !*accepted) co_return std::nullopt;
  ControlStream fresh = control_stream_of(std::move(**accepted));
  // The manifest gets a full kQuicRebindWait of its own, so a rebind can take up to twice that
  // time.
  auto frame = co_await quic_control_frame_read(*fresh.recv, clock, kQuicRebindWait);
  if (!frame || frame->kind != static_cast<std::uint8_t>(ControlKind::Manifest)) {
    co_return std::nullopt;
  }
  auto manifest = manifest_decode(frame->payload);
  // Only the transfer already on offer may go on: a decision being made for it must not be applied
  // to another one.
  if (!manifest || manifest->transfer_id != transfer_id) co_return std::nullopt;
  co_return fresh;
}

// Refers to the caller's objects, which must live until the wait ends. A rebind replaces control
// in place, so the caller carries on with the fresh stream without being told.
struct PendingOffer {
  mesh::QuicConnection& connection;
  ControlStream& control;
  rt::OneshotReceiver<TransferDecision>& decision;
  ProgressSender& progress;
  proto::Uuid transfer_id;
  rt::Clock& clock;
};

// Races the sender's next control frame against the local decision until one of them settles the
// offer. A frame that arrives ends the wait, a broken control stream may be replaced once, and an
// accept or reject is written to the sender before this returns.
asio::awaitable<PendingEnd> wait_pending_offer(PendingOffer pending) {
  const std::string tid = proto::uuid_to_string(pending.transfer_id);
  // One replacement per offer, and a failed attempt uses it up too; without a limit, a sender that
  // keeps dropping its stream could prolong the wait without end.
  int rebinds_left = 1;
  for (;;) {
    // The control stream is listed first: a frame ready with the decision wins.
    auto raced = co_await rt::select_biased(next_frame(*pending.control.recv, pending.clock),
                                            next_decision(pending.decision));
    FrameOrDecision woken = std::visit([](auto& v) { return std::move(v); }, raced);
    if (auto* frame = std::get_if<0>(&woken.value)) {
      // The sender has nothing to say before the answer except Cancel, so any other kind is a
      // protocol error.
      if (*frame) {
        if ((*frame)->kind == static_cast<std::uint8_t>(ControlKind::Cancel)) {
          log::info(kQuicAdapterLogTarget, "transfer cancelled by sender before accept",
                    {{"transfer_id", tid}});
          publish_state(pending.progress, TransferState{TransferState::Kind::Cancelled, {}});
          co_return PendingEnd{
              tl::expected<void, ShareError>(tl::unexpect, ShareError::cancelled_by_peer()), {}};
        }
        const ShareError error = ShareError::protocol(fmt::format(
            "unexpected control message {} while the offer was pending", (*frame)->kind));
        publish_state(pending.progress, TransferState::failed(error.display()));
        co_return PendingEnd{tl::expected<void, ShareError>(tl::unexpect, error), {}};
      }
      // The read failed, which means the stream is gone but not necessarily the connection: the
      // sender may offer the same transfer again on a new stream.
      if (rebinds_left > 0) {
        --rebinds_left;
        auto fresh = co_await rebind_control(pending.connection, pending.transfer_id, pending.clock);
        if (fresh) {
          log::info(kQuicAdapterLogTarget, "sender re-offered on a fresh control stream; rebinding to it",
                    {{"transfer_id", tid}});
          pending.control = std::move(*fresh);
          continue;
        }
      }
      log::info(kQuicAdapterLogTarget, "sender closed the control stream before accept",
                {{"transfer_id", tid}});
      publish_state(pending.progress, TransferState{TransferState::Kind::Cancelled, {}});
      // No Cancel frame was seen, so this is the plain cancelled error and not cancelled_by_peer.
      co_return PendingEnd{tl::expected<void, ShareError>(tl::unexpect, ShareError::cancelled()), {}};
    }
    auto& decided = std::get<1>(woken.value);
    if (!decided) {
      co_return PendingEnd{
          tl::expected<void, ShareError>(tl::unexpect, ShareError::protocol("decision channel dropped")),
          {}};
    }
    // A declined offer is a proper end: once Reject is written, the batch returns success. Only a
    // failed write of that frame turns it into an error.
    if (decided->kind == TransferDecision::Kind::Reject) {
      if (auto written = co_await quic_control_frame_write(
              *pending.control.send, static_cast<std::uint8_t>(ControlKind::Reject), {});
          !written) {
        co_return PendingEnd{std::move(written), {}};
      }
      (void)co_await pending.control.send->finish();
      co_await quic_linger_acknowledged(*pending.control.send, pending.clock, kQuicDrainWait);
      co_return PendingEnd{tl::expected<void, ShareError>{}, {}};
    }
    // The stream is not finished after Accept, since a later Cancel or Refused from this side
    // still has to travel on it.
    if (auto written = co_await quic_control_frame_write(
            *pending.control.send, static_cast<std::uint8_t>(ControlKind::Accept), {});
        !written) {
      publish_state(pending.progress, TransferState::failed(written.error().display()));
      co_return PendingEnd{std::move(written), {}};
    }
    co_return PendingEnd{std::nullopt, std::move(*decided)};
  }
}

// One event of the receive loop.
struct ReceiveLoopEvent {
  // FileEnded fills file and StreamAccepted fills stream; Watched and Lingered only report that
  // their operation is over.
  enum class Kind { FileEnded, StreamAccepted, Watched, Lingered };
  Kind kind = Kind::FileEnded;
  QuicFileStreamEnd file;
  // Holds an error until an accept stores its outcome, so the member is never mistaken for an open
  // stream.
  tl::expected<mesh::QuicStreamPair, mesh::QuicError> stream =
      tl::unexpected(mesh::QuicError::of(mesh::QuicErrorKind::Stream));
};

asio::awaitable<ReceiveLoopEvent> file_ended(mesh::QuicStreamPair pair,
                                             std::shared_ptr<QuicReceiveBatch> batch) {
  ReceiveLoopEvent event;
  event.file = co_await quic_file_stream_run(std::make_unique<QuicStreamSendHalf>(std::move(pair.send)),
                                             std::make_unique<QuicStreamRecvHalf>(std::move(pair.recv)),
                                             std::move(batch));
  co_return event;
}

// A placed file's stream, held until the peer acknowledged its final checkpoint.
asio::awaitable<ReceiveLoopEvent> lingered(QuicFileStreamEnd ended, rt::Clock* clock) {
  // The ended record is held by value in this coroutine, which keeps the send half alive for the
  // length of the wait.
  co_await quic_final_checkpoint_linger(*ended.lingering_send, *clock);
  ReceiveLoopEvent event;
  event.kind = ReceiveLoopEvent::Kind::Lingered;
  co_return event;
}

asio::awaitable<ReceiveLoopEvent> stream_accepted(std::shared_ptr<mesh::QuicConnection> connection) {
  ReceiveLoopEvent event;
  event.kind = ReceiveLoopEvent::Kind::StreamAccepted;
  event.stream = co_await mesh::quic_accept_bidi_stream(*connection);
  co_return event;
}

// Reads a single frame for the whole receive. Cancel stops the batch; any other frame or a failed
// read just ends the watch, and a lost connection then shows in the file streams.
asio::awaitable<ReceiveLoopEvent> watch_sender(std::shared_ptr<QuicRecvHalf> control,
                                               std::shared_ptr<QuicReceiveBatch> batch,
                                               std::shared_ptr<bool> sender_cancelled) {
  auto frame = co_await quic_control_frame_read(*control, *batch->context->clock, std::nullopt);
  if (frame && frame->kind == static_cast<std::uint8_t>(ControlKind::Cancel)) {
    log::info(kQuicAdapterLogTarget, "sender cancelled the transfer");
    *sender_cancelled = true;
    // The flag is set before the token fires, so whoever sees the files stop can already tell that
    // the sender asked for it.
    batch->cancel.cancel();
  }
  ReceiveLoopEvent event;
  event.kind = ReceiveLoopEvent::Kind::Watched;
  co_return event;
}

void publish_received(ProgressSender& progress, const QuicReceiveBatch& batch,
                      std::uint64_t total_bytes, std::uint64_t total_chunks) {
  std::optional<std::filesystem::path> saved;
  // A path is reported only when exactly one file was placed; several files have no single place
  // to show.
  if (batch.placed.size() == 1) saved = batch.placed.front();
  receiver_progress_publish(progress, batch.transfer_id, batch.started, total_bytes, total_chunks,
                            *batch.context->clock, std::move(saved));
}

}  // namespace

// True where a new connection may succeed: a lost link, a hash mismatch, or an I/O error that says
// the peer is gone. Other errors, such as a full disk, would come back on every attempt, so the
// sender is told to stop.
bool quic_receive_failure_retryable(const ShareError& error) {
  switch (error.kind()) {
    case ShareError::Kind::ConnectionLost:
    case ShareError::Kind::HashMismatch:
      return true;
    case ShareError::Kind::Io:
      return proto::io_error_kind_is_peer_gone(error.io_error().kind());
    default:
      return false;
  }
}

// Drives the batch from one event queue: a watcher on the control stream, at most one pending
// accept, the running file streams and the lingering ones. The first failed accept or file ends it
// with that error; otherwise it returns once all files have ended and their last checkpoints were
// waited for.
asio::awaitable<tl::expected<void, ShareError>> quic_batch_receive_loop(
    std::shared_ptr<QuicReceiveBatch> batch, std::shared_ptr<mesh::QuicConnection> connection,
    std::shared_ptr<QuicRecvHalf> control, std::shared_ptr<bool> sender_cancelled) {
  rt::OperationSet<ReceiveLoopEvent> operations(co_await asio::this_coro::executor);
  operations.start(watch_sender(control, batch, sender_cancelled));
  bool watching = true;
  bool accepting = false;
  // Counts streams taken so far and never goes down, unlike running, so no more streams are
  // accepted than the manifest has files.
  std::size_t accepted = 0;
  std::size_t running = 0;
  // Placed files whose final checkpoint the sender has not acknowledged yet: they no
  // longer take a file slot, but the batch ends only once they were acknowledged.
  std::size_t lingering = 0;
  const std::size_t file_count = batch->offers.size();
  for (;;) {
    // A new accept starts only while a slot is free. With a limit of three and five files, the
    // fourth accept waits until one of the first three has ended.
    if (!accepting && accepted < file_count && running < kQuicFileConcurrency) {
      operations.start(stream_accepted(connection));
      accepting = true;
    }
    // With no file running, the step above would have started an accept if one were still due, so
    // all files are through here. The watcher does not count, as it may wait for a frame that
    // never comes.
    if (!accepting && running == 0 && lingering == 0) co_return tl::expected<void, ShareError>{};
    auto event = co_await operations.next();
    if (!event) co_return tl::expected<void, ShareError>{};
    switch (event->kind) {
      case ReceiveLoopEvent::Kind::Watched:
        watching = false;
        break;
      case ReceiveLoopEvent::Kind::StreamAccepted:
        accepting = false;
        if (!event->stream) {
          co_return tl::unexpected(ShareError::connection_lost(event->stream.error().display()));
        }
        ++accepted;
        ++running;
        operations.start(file_ended(std::move(*event->stream), batch));
        break;
      case ReceiveLoopEvent::Kind::FileEnded:
        --running;
        // The first file to fail decides the outcome of the whole batch; the others are not waited
        // for.
        if (!event->file.result) co_return tl::unexpected(std::move(event->file.result.error()));
        if (event->file.lingering_send) {
          ++lingering;
          // The file's slot is already free at this point, so a slow acknowledgement does not
          // delay the next file.
          operations.start(lingered(std::move(event->file), batch->context->clock));
        }
        break;
      case ReceiveLoopEvent::Kind::Lingered:
        --lingering;
        break;
    }
    (void)watching;
  }
}

// Takes one connection from the peer check to the end of the batch. Up to the accept, each early
// return leaves no accepted record behind; after it, success and failure each clear or keep the
// stored rows as the outcome demands.
asio::awaitable<tl::expected<void, ShareError>> quic_receive_batch(QuicIncoming incoming,
                                                                   IncomingShareContext share) {
  using Result = tl::expected<void, ShareError>;
  if (!incoming.peer_key) {
    co_return tl::unexpected(ShareError::protocol(
        "the stream-per-file framing requires a transport that already proved the peer; there "
        "is no app-layer handshake on this path"));
  }
  const PeerKey peer_key = *incoming.peer_key;
  const auto own_key = share.identity->public_key();
  // Another device cannot hold our key, so a match means that this device reached itself or that
  // the claim is false.
  if (std::equal(peer_key.begin(), peer_key.end(), own_key.begin())) {
    co_return tl::unexpected(
        ShareError::protocol("peer claimed our own identity key (self-handshake rejected)"));
  }
  // Given back as soon as the key has passed these checks, so the possibly long wait for a
  // decision does not occupy it.
  incoming.unauthenticated_slot.reset();
  mesh::QuicConnection& connection = *incoming.connection;
  const ReceiveContext& context = *share.receive;
  rt::Clock& clock = *context.clock;
  // Taken before any stream is read and held until the decision has been made; without one the
  // connection closes as busy.
  auto awaiting = awaiting_acceptance_take(share.awaiting, peer_key, incoming.peer_addr);
  if (!awaiting) {
    connection.close(0, "busy");
    co_return tl::unexpected(ShareError::rejected());
  }

  auto accepted = co_await quic_accept_first_stream(connection, clock);
  if (!accepted) co_return tl::unexpected(std::move(accepted.error()));
  ControlStream control = control_stream_of(std::move(*accepted));

  auto first = co_await quic_control_frame_read(*control.recv, clock, kQuicManifestWait);
  if (!first) {
    // The sender is told about the version difference on the stream, so it can tell this refusal
    // from a broken link.
    if (first.error().kind() == ShareError::Kind::VersionMismatch) {
      log::warn(kQuicAdapterLogTarget,
                "refused an incoming QUIC transfer: the peer is on a different Veltrino release",
                {{"peer", short_key(peer_key)},
                 {"protocol_version", kFrameVersion},
                 {"framing_revision", kControlFramingRevision},
                 {"reason", first.error().text()}});
      (void)co_await answer_and_finish(control, ControlKind::VersionRefusal, clock);
    }
    co_return tl::unexpected(std::move(first.error()));
  }
  if (first->kind != static_cast<std::uint8_t>(ControlKind::Manifest)) {
    co_return tl::unexpected(ShareError::protocol(
        fmt::format("expected a manifest on the control stream, got kind {}", first->kind)));
  }
  auto manifest = manifest_decode(first->payload);
  if (!manifest) {
    co_return tl::unexpected(share_refuse_invalid_offer(
        kQuicAdapterLogTarget, address_text(incoming.peer_addr),
        share_error_from_payload_decode("invalid manifest", manifest.error())));
  }
  // Decoding only proves the shape of the manifest; its contents are checked here, before the
  // sizes are summed or an offer is built from the files.
  if (auto valid = manifest_validate(manifest->files); !valid) {
    co_return tl::unexpected(share_refuse_invalid_offer(
        kQuicAdapterLogTarget, address_text(incoming.peer_addr), valid.error()));
  }
  const proto::Uuid transfer_id = manifest->transfer_id;
  const std::string tid = proto::uuid_to_string(transfer_id);
  // The sender may not have learned that its transfer arrived and offers it again. Answering
  // AlreadyDelivered lets it finish without a second copy, and for this side that is a success.
  if (replay_window_seen(peer_key, transfer_id.bytes)) {
    log::info(kQuicAdapterLogTarget,
              "dropping an offer for a transfer this peer has already been delivered",
              {{"peer", short_key(peer_key)}});
    (void)co_await answer_and_finish(control, ControlKind::AlreadyDelivered, clock);
    co_return Result{};
  }
  std::uint64_t total_bytes = 0;
  std::uint64_t total_chunks = 0;
  for (const auto& offer : manifest->files) {
    total_bytes += offer.file_size;
    total_chunks += offer.total_chunks;
  }
  log::info(kQuicAdapterLogTarget, "received QUIC transfer manifest",
            {{"transfer_id", tid}, {"files", manifest->files.size()}, {"total_bytes", total_bytes}});
  const auto started = clock.now();

  TransferProgress initial;
  initial.state = TransferState{TransferState::Kind::WaitingForAccept, {}};
  initial.transfer_id = transfer_id;
  initial.total_bytes = total_bytes;
  initial.total_chunks = total_chunks;
  // Created before the offer goes out, because the offer carries a subscription to it and the
  // waiting state must be visible from the start.
  ProgressSender progress(initial);
  rt::CancelToken cancel;
  auto [decision_sender, decision] = rt::oneshot<TransferDecision>();
  const OfferedFiles files = offered_files(manifest->files);
  // The store's answers come from one read.
  auto read = co_await resume_state_lookup_offer(share.store, transfer_id, peer_key, files,
                                                 share.settings.accepted_window);
  std::optional<ReceiveCheckpointMatch> checkpoint;
  std::optional<AcceptedMatch> accepted_before;
  // A failed read does not stop the offer: it goes on without a checkpoint, and the error is
  // passed along so that the earlier acceptance is judged with it.
  if (read) {
    checkpoint = receive_checkpoint_row_in(read->transfer_rows, manifest->files);
    accepted_before = receive_accepted_as_read(std::move(read->accepted), transfer_id);
  } else {
    accepted_before = receive_accepted_as_read(tl::unexpected(read.error()), transfer_id);
  }
  std::optional<std::filesystem::path> checkpoint_dir;
  std::optional<PeerKey> checkpoint_peer_key;
  if (checkpoint) {
    checkpoint_dir = checkpoint->save_dir;
    checkpoint_peer_key = checkpoint->peer_key;
  }
  // The first file stands for the whole batch here, and its identity is also the key under which a
  // failure is recorded below.
  IncomingOffer offer{manifest->files.front(), std::move(checkpoint_dir), checkpoint_peer_key,
                      incoming.peer_addr,      progress.subscribe(),      cancel,
                      peer_key,                std::move(decision_sender), share.transport};
  receive_offer_note_accepted(offer, transfer_id, accepted_before);
  // The sending end of the decision moves away with the offer. If nobody takes the offer, no
  // decision can ever come, so the batch ends here.
  if (!co_await share.offers.send(std::move(offer))) {
    co_return tl::unexpected(ShareError::protocol("listener dropped"));
  }

  // The table borrows the local progress sender, which ends with this coroutine while file tasks
  // may still hold the table.
  auto table = share_batch_slots_borrowing(transfer_id, progress, manifest->files.size(), total_bytes,
                                     total_chunks, started, clock);
  // Nothing of the batch publishes once it returned: abandoned file tasks find this set.
  struct BatchFinish {
    std::shared_ptr<BatchProgressTable> table;
    // Declared after progress and so destroyed before it: the flag is up before the borrowed
    // sender goes away, on every path out of here.
    ~BatchFinish() { table->finished.store(true); }
  } finish{table};
  // The peer's rows are read while routing decides, so the first file stream need not
  // wait for them; a decision that took longer than a moment has them read again, and
  // rows written in the meantime count.
  const rt::Clock::time_point rows_asked = clock.now();
  auto rows_early =
      rt::spawn(co_await asio::this_coro::executor, quic_batch_rows_read(share.store, peer_key));
  PendingEnd pending = co_await wait_pending_offer(
      PendingOffer{connection, control, decision, progress, transfer_id, clock});
  // The offer is no longer waiting for an answer, so its place is free for another one while the
  // files arrive.
  awaiting.reset();
  if (pending.result) co_return std::move(*pending.result);
  std::optional<std::set<ResumeKey>> with_rows;
  // A decision after 100 ms uses the early rows; one after 3 s reads them again, since other
  // receives may have written rows by then.
  if (clock.now() - rows_asked <= kQuicRowsFreshness) {
    if (auto joined = co_await rows_early.join()) with_rows = std::move(*joined);
  }
  // Also reached when the early read was fresh enough but its task gave no result.
  if (!with_rows) with_rows = co_await quic_batch_rows_read(share.store, peer_key);

  // Stored before the first file arrives, so that a link that breaks early already finds the
  // acceptance and its folder on reconnect.
  receive_record_accepted(share.store, transfer_id, peer_key, files, pending.accepted->save_dir);
  auto batch = std::make_shared<QuicReceiveBatch>(manifest->files, share.store);
  batch->transfer_id = transfer_id;
  batch->settings = share.settings;
  batch->save_dir = pending.accepted->save_dir;
  batch->context = share.receive.get();
  batch->cancel = cancel;
  batch->table = table;
  batch->started = started;
  batch->peer_key = peer_key;
  batch->with_rows = std::move(with_rows);
  // Written by the watcher and read after the loop, where it tells the sender's cancel from one
  // made here.
  auto sender_cancelled = std::make_shared<bool>(false);
  auto received =
      co_await quic_batch_receive_loop(batch, incoming.connection, control.recv, sender_cancelled);
  if (received) {
    // Silences the table first: publish_received sends on progress directly, and a count still
    // queued on the strand must not follow the final value.
    table->finished.store(true);
    // The files are already in place, so rows that could not be cleared are only logged and do not
    // fail the batch.
    if (auto cleared = resume_state_enqueue_clear_transfer(share.store, transfer_id); !cleared) {
      log::warn(kQuicAdapterLogTarget, "failed to clear batch resume state",
                {{"error", cleared.error().display()}, {"transfer_id", tid}});
    }
    publish_received(progress, *batch, total_bytes, total_chunks);
    // Marked only after a complete receive: an id marked earlier would have the retry of a broken
    // transfer answered as delivered.
    replay_window_mark_delivered(peer_key, transfer_id.bytes);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
    log::info(kQuicAdapterLogTarget,
              "multi-item batch received and verified successfully (QUIC, stream per file)",
              {{"transfer_id", tid},
               {"files", manifest->files.size()},
               {"elapsed_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0))}});
    co_return Result{};
  }

  const ShareError error = std::move(received.error());
  // The token is asked as well, because a file stopped by a cancel may report some other error,
  // such as a broken stream, before the cancel itself shows.
  const bool cancelled = error.kind() == ShareError::Kind::Cancelled || cancel.is_cancelled();
  // The sender's cancel shows as its Cancel frame or as a file stream it reset, whichever
  // arrives first; only a cancel from neither is this side's own.
  const bool theirs =
      cancelled && (*sender_cancelled ||
                    error.failure_code() == proto::ErrorCode::TransferCancelledByPeer);
  const bool ours = cancelled && !theirs;
  // A failure on this side that a new connection would meet again (the disk, the save
  // folder, a file the sender got wrong): the sender is told why and stops, rather than
  // taking the closing connection for a broken link and offering again.
  const bool refused = !cancelled && !quic_receive_failure_retryable(error);
  // Says nothing when the sender cancelled, as it knows already, or when the failure is retryable:
  // there the sender should reconnect and offer again.
  if (ours || refused) {
    // Our cancel: the sender learns it here and does not take it for a broken link.
    const auto kind = ours ? ControlKind::Cancel : ControlKind::Refused;
    // A cancel needs no explanation, so its payload is empty; a refusal carries the encoded error
    // for the sender to show.
    const auto payload = ours ? std::vector<std::uint8_t>{} : quic_refusal_encode(error);
    if (auto written = co_await quic_control_frame_write(*control.send,
                                                         static_cast<std::uint8_t>(kind), payload);
        written) {
      (void)co_await control.send->finish();
    }
  }
  // The cause goes on record before the state, so the outcome names it (a full disk, a
  // refused folder) rather than an unknown failure. It is kept under the id the share
  // module follows this receive by; a record the file's own ending stored first (a hash
  // mismatch) stays.
  if ((!cancelled || theirs) && context.failures != nullptr) {
    const proto::Uuid routed{offer_identity_key(manifest->files.front())};
    TransferFailureContext failure_context;
    failure_context.direction = proto::FailureDirection::Receive;
    // Read before the final state is published, so it holds the count the batch had reached when
    // it failed.
    failure_context.bytes_at_failure = progress.value().bytes_transferred;
    failure_context.transport = "quic";
    failure_context.phase = proto::FailurePhase::Transferring;
    co_await failure_store_insert_if_absent(
        *context.failures, routed,
        [&] {
          return failure_record_from_share_error(theirs ? ShareError::cancelled_by_peer() : error,
                                                 failure_context);
        },
        manifest->files.front().sender_device_id);
  }
  // Goes through the table, so it counts only if no file has published an ending before; the first
  // one stands.
  quic_progress_publish(*table, cancelled ? TransferState{TransferState::Kind::Cancelled, {}}
                                          : TransferState::failed(error.display()));
  if (cancelled) {
    // A cancelled batch is not resumed: its rows go, and so do the partials of files
    // whose tasks ended before they could remove their own.
    std::vector<std::filesystem::path> partials;
    for (const auto& file : manifest->files) {
      const ResumeKey key = offer_display_name(file);
      (void)resume_state_enqueue_clear_file(share.store, transfer_id, key.file_key);
      // The partial lies next to the file's final place. Its name must be built from the same
      // owner, size and key as the receive used, or the search misses it.
      const auto destination = join_received_path(batch->save_dir, key.file_key);
      partials.push_back(destination.parent_path() /
                         partial_file_name(receive_partial_owner(key.sender_device_id, peer_key),
                                           key.file_size, key.file_key));
    }
    // Nothing waits for it: the batch ends as it did, and a partial whose receive
    // still holds it is left to that receive.
    boost::asio::post(*context.blocking, [partials = std::move(partials)] {
      for (const auto& partial : partials) (void)receive_remove_unheld_partial(partial);
    });
  }
  // Ended for good: a re-offer of it is a new question. A broken link keeps it for the
  // sender's reconnect.
  if (cancelled || !receive_failure_keeps_acceptance(error)) {
    (void)resume_state_enqueue_clear_accepted(share.store, transfer_id);
  }
  log_share_error(error, transfer_id, "QUIC batch receive failed");
  // Left until last so that the record, the published state and the cleanup do not wait for the
  // sender's acknowledgement.
  if (ours || refused) {
    // The frame reaches the sender before the connection closes.
    co_await quic_linger_acknowledged(*control.send, clock, kQuicDrainWait);
  }
  co_return tl::unexpected(error);
}

}  // namespace orb::share
