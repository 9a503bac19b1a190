/*
 * Sends a batch of files over one QUIC connection: a manifest goes out on a bidirectional control
 * stream, the receiver's answer is read from it, and the files then go out concurrently while that
 * stream is watched for a cancel or refusal. The ordinary and 0-RTT entry points differ in how
 * they check the peer and place the manifest, then share quic_await_decision_and_send. Progress
 * goes through a table shared by the file sends, whose finished flag is set when the batch ends.
 * The sender and stage wrappers at the end run this work on the endpoint's strand.
 */
#include "orb/share/quic/quic_batch_send.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "orb/log/log.h"
#include "orb/proto/error_code.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "orb/mesh/connection/quic_stage.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/quic/quic_batch_progress.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/quic/quic_stream_io.h"
#include "orb/share/quic/quic_file_send.h"
#include "orb/share/quic/quic_stream_halves.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/core/log_targets.h"
#include "orb/rt/operation_set.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using proto::TransferState;

// Formats the first 8 key bytes as 16 lowercase hex digits for log lines, zero-padded so that a
// byte of 10 gives "0a". The key must hold at least 8 bytes.
std::string short_key(const mesh::QuicKey& key) {
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) text += fmt::format("{:02x}", key[i]);
  return text;
}

// Both halves are shared because the send loop's watcher keeps reading from recv in its own
// coroutine, while the batch keeps send for a closing Cancel frame.
struct ControlStream {
  std::shared_ptr<QuicSendHalf> send;
  std::shared_ptr<QuicRecvHalf> recv;
};

asio::awaitable<tl::expected<ControlStream, ShareError>> open_control_stream(
    mesh::QuicConnection& connection) {
  auto opened = co_await connection.open_bidi_stream();
  if (!opened) co_return tl::unexpected(ShareError::connection_lost(opened.error().display()));
  co_return ControlStream{std::make_shared<QuicStreamSendHalf>(std::move(opened->send)),
                          std::make_shared<QuicStreamRecvHalf>(std::move(opened->recv))};
}

// The cancel is the last frame on the stream: finished, so that dropping the half does
// not reset the stream (and discard the frame) before the receiver read it.
// It is given a moment to be acknowledged, as the connection closes once the batch ends.
asio::awaitable<void> write_cancel(QuicSendHalf& control, rt::Clock& clock) {
  // Best effort: a failed write or finish ends the attempt quietly, so callers still return the
  // result they already had. Nothing may be written to this half afterwards, since it is finished.
  auto written = co_await quic_control_frame_write(
      control, static_cast<std::uint8_t>(ControlKind::Cancel), {});
  if (!written) co_return;
  if (!co_await control.finish()) co_return;
  co_await quic_linger_acknowledged(control, clock, kQuicCancelGrace);
}

// Serves both a batch that was really sent and one the receiver already held, so the totals come
// from the table and the offers rather than from what the file sends counted.
void publish_completed(BatchProgressTable& table, const std::vector<TransferOffer>& offers,
                       ProgressSender& progress, const rt::Clock& clock) {
  // Set before the final value is sent, so that a file send still winding down cannot publish an
  // older state over Completed.
  table.finished.store(true);
  std::uint64_t chunks = 0;
  for (const auto& offer : offers) chunks += offer_total_chunks(offer.file_size, offer.chunk_size);
  // Starts from the last published value, so fields not assigned below keep what they had.
  TransferProgress value = progress.value();
  value.state = TransferState{TransferState::Kind::Completed, {}};
  value.transfer_id = table.transfer_id;
  value.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - table.started);
  value.bytes_transferred = table.total_bytes;
  value.bytes_confirmed = table.total_bytes;
  value.total_bytes = table.total_bytes;
  value.chunks_acked = chunks;
  value.total_chunks = chunks;
  const RateAndEta rate = transfer_rate_and_eta(table.total_bytes, table.total_bytes, value.elapsed);
  value.speed_bps = rate.speed_bps;
  value.remaining = rate.remaining;
  progress.send(std::move(value));
}

// Marks the table finished on each way out of the batch, including early error returns and
// destruction of a suspended coroutine. It shares ownership of the table, so the flag is still
// there to set.
struct BatchFinish {
  std::shared_ptr<BatchProgressTable> table;
  ~BatchFinish() { table->finished.store(true); }
};

// A stream the receiver stopped or reset because it cancelled the transfer.
bool stopped_for_cancel(const ShareError& error) {
  // The reset code is looked for in the error's display text, so this depends on the exact form
  // "(code N)". The closing parenthesis keeps a code of 7 from matching "(code 70)". If the
  // wording changed, such a reset would be handled as a plain peer reset instead.
  return error.kind() == ShareError::Kind::Io &&
         error.io_error().kind() == proto::IoErrorKind::ConnectionReset &&
         error.io_error().display().find(fmt::format("(code {})", kQuicResetCancelled)) !=
             std::string::npos;
}

// Accepts a reset with whatever code, so it also holds for the errors that stopped_for_cancel
// accepts. The send loop therefore has to test for the cancel code first.
bool peer_reset(const ShareError& error) {
  return error.kind() == ShareError::Kind::Io &&
         error.io_error().kind() == proto::IoErrorKind::ConnectionReset;
}

// One event of the send loop: a file that ended, or the watcher's frame.
struct SendLoopEvent {
  // Tells which of the other two fields to read. The file result defaults to success, so it means
  // nothing on a watcher event, and frame is set only on one.
  bool from_watcher = false;
  tl::expected<void, ShareError> file;
  std::optional<tl::expected<ControlFrame, ShareError>> frame;
};

// The operation is taken by value so that the coroutine frame owns its copy while the send is
// suspended.
asio::awaitable<SendLoopEvent> file_event(QuicFileOperation send_file, std::uint64_t index) {
  SendLoopEvent event;
  event.file = co_await send_file(index);
  co_return event;
}

// The shared pointer keeps the receive half alive for as long as the read is pending. The clock is
// only borrowed and must outlive the watcher.
asio::awaitable<SendLoopEvent> watcher_event(std::shared_ptr<QuicRecvHalf> control,
                                             rt::Clock* clock) {
  SendLoopEvent event;
  event.from_watcher = true;
  event.frame = co_await quic_control_frame_read(*control, *clock, std::nullopt);
  co_return event;
}

// A receiver that cannot take the batch says why; trying again would only meet the
// same refusal, so it ends the transfer.
ShareError receiver_refused(const ControlFrame& frame) {
  // The refusal's code and reason travel in the frame payload and are turned back into a
  // ShareError, so the caller reports the receiver's own reason. Used both while waiting for the
  // decision and during the file sends.
  ShareError refused = quic_refusal_decode(frame.payload);
  log::info(kQuicAdapterLogTarget, "the receiver could not take the transfer",
            {{"code", std::string(proto::error_code_as_str(refused.failure_code()))},
             {"reason", refused.text()}});
  return refused;
}

// Has no success path: whatever frame arrives once files are being sent ends the batch. The
// expected type only lets the send loop return the result directly.
tl::expected<void, ShareError> watched_frame(const ControlFrame& frame) {
  if (frame.kind == static_cast<std::uint8_t>(ControlKind::Cancel)) {
    log::info(kQuicAdapterLogTarget, "receiver cancelled the transfer");
    return tl::unexpected(ShareError::cancelled_by_peer());
  }
  if (frame.kind == static_cast<std::uint8_t>(ControlKind::Refused)) {
    return tl::unexpected(receiver_refused(frame));
  }
  // This also catches kinds that are valid earlier, such as a second Accept.
  return tl::unexpected(ShareError::protocol(
      fmt::format("unexpected control message {} during the transfer", frame.kind)));
}

// One file's send between a debug line at its start and one at its end, so the order
// and the overlap of a batch's file streams can be followed in the log. A send dropped
// before its end logs no end.
asio::awaitable<tl::expected<void, ShareError>> send_file_traced(
    std::uint64_t index, std::shared_ptr<const QuicSendBatch> batch) {
  // Copied up front because batch is moved into quic_send_file below, and the closing log line
  // still needs the name.
  const std::string file = batch->offers[index].file_name;
  log::debug(kQuicAdapterLogTarget, "file stream send started",
             {{"file_index", index}, {"file", file}});
  auto sent = co_await quic_send_file(index, std::move(batch));
  log::debug(kQuicAdapterLogTarget, "file stream send ended",
             {{"file_index", index}, {"file", file}, {"sent", sent.has_value()}});
  co_return sent;
}

std::string transfer_text(const QuicBatchInput& batch) {
  return proto::uuid_to_string(batch.transfer_id);
}

// The manifest written on a fresh control stream of `connection`.
asio::awaitable<tl::expected<ControlStream, ShareError>> offer_on_new_stream(
    mesh::QuicConnection& connection, const std::vector<std::uint8_t>& manifest) {
  auto control = co_await open_control_stream(connection);
  // The failure to open is passed on unchanged; a failed manifest write below is returned as its
  // own error, and the new stream is dropped with it.
  if (!control) co_return control;
  if (auto written = co_await quic_control_frame_write(
          *control->send, static_cast<std::uint8_t>(ControlKind::Manifest), manifest);
      !written) {
    co_return tl::unexpected(std::move(written.error()));
  }
  co_return control;
}

class EndpointQuicSender final : public QuicBatchSender {
 public:
  EndpointQuicSender(QuicTransferEndpoint endpoint, QuicSendEnvironment environment)
      : endpoint_(std::move(endpoint)), environment_(std::move(environment)) {}

  asio::awaitable<tl::expected<void, ShareError>> send_batch(
      std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch) override {
    // Spawns the batch on the endpoint's strand and resumes the caller on its own executor with
    // the result. The batch and environment_ are passed by reference, so the caller must keep both
    // the input and this sender alive until the await completes.
    co_return co_await asio::co_spawn(
        endpoint_.strand, quic_send_batch(std::move(connection), batch, environment_),
        asio::use_awaitable);
  }
  asio::awaitable<tl::expected<void, ShareError>> send_batch_0rtt(
      std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch) override {
    co_return co_await asio::co_spawn(
        endpoint_.strand, quic_send_batch_0rtt(std::move(connection), batch, environment_),
        asio::use_awaitable);
  }

 private:
  const QuicTransferEndpoint endpoint_;
  const QuicSendEnvironment environment_;
};

// Wraps another stage so that its connect runs on the given strand. The params are passed on by
// reference and must stay valid until connect completes.
class StrandQuicStage final : public mesh::QuicStage {
 public:
  StrandQuicStage(asio::any_io_executor strand, std::shared_ptr<mesh::QuicStage> stage)
      : strand_(std::move(strand)), stage_(std::move(stage)) {}

  asio::awaitable<mesh::ConnectResult> connect(const mesh::ConnectPeerParams& params) override {
    co_return co_await asio::co_spawn(strand_, stage_->connect(params), asio::use_awaitable);
  }

 private:
  const asio::any_io_executor strand_;
  const std::shared_ptr<mesh::QuicStage> stage_;
};

}  // namespace

// Builds one offer per file, in the order of batch.files. That order matters later: the file index
// selects both an offer and a source path. Preparation of the files is handed to
// environment.blocking, and a single failure there fails the whole batch.
asio::awaitable<tl::expected<std::vector<TransferOffer>, ShareError>> quic_prepare_manifest(
    const QuicBatchInput& batch, const QuicSendEnvironment& environment) {
  if (batch.files.empty()) {
    co_return tl::unexpected(ShareError::protocol("no files to send (empty batch)"));
  }
  // The listing takes its names and sizes from the batch input, while each offer below takes its
  // size and chunk count from the prepared result.
  std::vector<std::pair<std::string, std::uint64_t>> listing;
  listing.reserve(batch.files.size());
  for (const auto& file : batch.files) listing.emplace_back(file.relative_name, file.size);
  // The paths are copied because the vector is moved into the preparation, while batch.files is
  // still read afterwards.
  std::vector<std::filesystem::path> paths;
  paths.reserve(batch.files.size());
  for (const auto& file : batch.files) paths.push_back(file.path);
  auto prepared_all =
      co_await prepare_file_offers(*environment.blocking, std::move(paths), batch.config->chunk_size);
  if (!prepared_all) co_return tl::unexpected(std::move(prepared_all.error()));
  std::vector<TransferOffer> offers;
  offers.reserve(batch.files.size());
  for (std::size_t index = 0; index < batch.files.size(); ++index) {
    const BatchItem& file = batch.files[index];
    PreparedOffer* prepared = &(*prepared_all)[index];
    TransferOffer offer;
    offer.file_name = prepared->file_name;
    offer.file_size = prepared->file_size;
    offer.chunk_size = batch.config->chunk_size;
    offer.total_chunks = prepared->total_chunks;
    offer.compression = prepared->compression;
    offer.sender_device_id = environment.device_id;
    offer.sender_name = batch.sender_name.value_or(environment.device_name);
    offer.relative_path = file.relative_name;
    offer.send_nonce = batch.send_nonce;
    // Only the first offer carries the preview and the full listing. For three files, offer 0
    // lists all three and offers 1 and 2 have neither field set.
    if (index == 0) {
      offer.preview = std::move(prepared->preview);
      offer.manifest = listing;
    }
    offers.push_back(std::move(offer));
  }
  co_return offers;
}

asio::awaitable<std::optional<tl::expected<ControlFrame, ShareError>>> quic_decision_or_cancel(
    const rt::CancelToken& token, QuicRecvHalf& control, rt::Clock& clock) {
  // An empty optional means the local side cancelled; otherwise the inner value is the frame or
  // the read error. Testing the token first means an already cancelled batch starts no read.
  if (token.is_cancelled()) co_return std::nullopt;
  co_return co_await rt::run_unless_cancelled(token,
                                              quic_control_frame_read(control, clock, std::nullopt));
}

// Runs up to kQuicFileConcurrency file sends beside one watcher on the control stream, and takes
// their events one at a time. Success needs all files to have ended without error. Returning drops
// whatever still runs in the operation set, including the watcher. The clock and the state behind
// send_file must outlive the loop.
asio::awaitable<tl::expected<void, ShareError>> quic_batch_send_loop(
    std::size_t file_count, QuicFileOperation send_file, rt::CancelToken token,
    std::shared_ptr<QuicRecvHalf> control, rt::Clock& clock) {
  rt::OperationSet<SendLoopEvent> operations(co_await asio::this_coro::executor);
  operations.start(watcher_event(control, &clock));
  bool watching = true;
  std::size_t next_index = 0;
  std::size_t files_running = 0;
  std::optional<ShareError> first_failure;
  // A file the receiver reset: the cancel on the control stream usually follows, and
  // is what ends the batch when it does come.
  std::optional<ShareError> reset_failure;
  std::optional<rt::Clock::time_point> grace_deadline;

  for (;;) {
    // Tops the running sends up to the limit after each event. With a limit of 2 and three files,
    // files 0 and 1 start at once and file 2 starts when either ends. A recorded failure stops new
    // starts but leaves running ones alone.
    while (!first_failure && !reset_failure && next_index < file_count &&
           files_running < kQuicFileConcurrency) {
      operations.start(file_event(send_file, next_index));
      ++next_index;
      ++files_running;
    }
    // The loop above has just started what it could, so nothing running and no failure means no
    // file is left. An empty file count succeeds here at once. A pending reset failure must not
    // pass this point, because the cancel explaining it may still arrive.
    if (files_running == 0 && !reset_failure) {
      if (first_failure) co_return tl::unexpected(std::move(*first_failure));
      co_return tl::expected<void, ShareError>{};
    }
    std::optional<SendLoopEvent> event;
    if (grace_deadline) {
      // The deadline is fixed when the reset is seen, so further events during the grace period do
      // not extend it. When it passes without a control frame, the reset itself is reported.
      auto waited = co_await rt::run_until(clock, grace_deadline, operations.next());
      if (!waited) co_return tl::unexpected(std::move(*reset_failure));
      event = std::move(*waited);
    } else {
      event = co_await operations.next();
    }
    if (!event) {
      // Nothing runs: only the reset file's failure is left to report.
      co_return tl::unexpected(std::move(*reset_failure));
    }

    if (event->from_watcher) {
      watching = false;
      // The outer optional is set on each watcher event; the inner test separates a received frame
      // from a failed read. A frame takes precedence over a failure recorded earlier.
      if (*event->frame) co_return watched_frame(**event->frame);
      // The watch ended; the files decide.
      if (reset_failure) co_return tl::unexpected(std::move(*reset_failure));
      // Losing the control stream alone does not fail the batch. With watching now false, a later
      // peer reset is returned immediately instead of waiting for a frame that can no longer come.
      continue;
    }
    // Counted down before the result is looked at, so failed sends free their place too and the
    // count can reach zero.
    --files_running;
    if (event->file) continue;
    ShareError failure = std::move(event->file.error());
    // The first recorded failure is the one reported; later ones are usually its consequences and
    // are dropped.
    if (first_failure || reset_failure) continue;
    if (stopped_for_cancel(failure)) {
      log::info(kQuicAdapterLogTarget, "receiver cancelled the transfer");
      co_return tl::unexpected(ShareError::cancelled());
    }
    // After a local cancel the loop waits for the other running files to end before returning this
    // failure, rather than dropping them midway.
    if (token.is_cancelled()) {
      first_failure = std::move(failure);
      continue;
    }
    // Waiting is worthwhile only while the watcher can still deliver a Cancel, which would explain
    // the reset better than the bare stream error.
    if (peer_reset(failure) && watching) {
      reset_failure = std::move(failure);
      grace_deadline = rt::deadline_after(clock, kQuicCancelGrace);
      continue;
    }
    co_return tl::unexpected(std::move(failure));
  }
}

// Second half of both entry points, entered once the manifest is written on the control stream. It
// waits for the receiver's answer, sends the files if accepted, and publishes the completed state.
// batch and environment are held by reference across the awaits, so they must outlive the call.
asio::awaitable<tl::expected<void, ShareError>> quic_await_decision_and_send(
    std::shared_ptr<mesh::QuicConnection> connection, std::shared_ptr<QuicSendHalf> control_send,
    std::shared_ptr<QuicRecvHalf> control_recv, std::vector<TransferOffer> offers,
    const QuicBatchInput& batch, const QuicSendEnvironment& environment) {
  rt::Clock& clock = *environment.clock;
  const std::string tid = transfer_text(batch);
  std::uint64_t total_bytes = 0;
  std::uint64_t total_chunks = 0;
  for (const auto& offer : offers) {
    total_bytes += offer.file_size;
    total_chunks += offer.total_chunks;
  }
  const auto started = clock.now();
  auto table = share_batch_slots_borrowing(batch.transfer_id, *batch.progress, offers.size(), total_bytes,
                                     total_chunks, started, clock);
  quic_progress_publish(*table, TransferState{TransferState::Kind::WaitingForAccept, {}});
  // The send task's channel outlives nothing of the batch: file sends abandoned at its
  // end publish nothing once this is set.
  const BatchFinish finish{table};

  auto decision = co_await quic_decision_or_cancel(batch.cancel, *control_recv, clock);
  // Only a local cancel leaves the decision empty, so the receiver is told before returning. A
  // failed read has an error inside and returns below without writing a frame.
  if (!decision) {
    co_await write_cancel(*control_send, clock);
    co_return tl::unexpected(ShareError::cancelled());
  }
  if (!*decision) co_return tl::unexpected(std::move(decision->error()));
  const std::uint8_t kind = (*decision)->kind;
  switch (static_cast<ControlKind>(kind)) {
    case ControlKind::Cancel:
      co_return tl::unexpected(ShareError::cancelled_by_peer());
    case ControlKind::Reject:
      co_return tl::unexpected(ShareError::rejected());
    case ControlKind::Refused:
      co_return tl::unexpected(receiver_refused(**decision));
    // The receiver holds the files already, so the batch counts as a success with full totals
    // although no file stream was opened.
    case ControlKind::AlreadyDelivered:
      publish_completed(*table, offers, *batch.progress, clock);
      log::info(kQuicAdapterLogTarget,
                "the receiver already holds this transfer in full — completing rather than "
                "re-sending",
                {{"transfer_id", tid}, {"files", offers.size()}});
      co_return tl::expected<void, ShareError>{};
    case ControlKind::Accept:
      log::info(kQuicAdapterLogTarget, "batch accepted",
                {{"transfer_id", tid}, {"files", offers.size()}});
      break;
    // The kind is a byte chosen by the peer, so values outside the enum and kinds that make no
    // sense here, such as Manifest, end up here.
    default:
      co_return tl::unexpected(ShareError::protocol(
          fmt::format("expected an accept or reject on the control stream, got kind {}", kind)));
  }

  // Filled in through a mutable pointer, then handed to the file sends only as a pointer to const.
  // Sources and offers must stay in the same order, as one index serves both.
  auto shared = std::make_shared<QuicSendBatch>();
  shared->connection = connection;
  shared->sources.reserve(batch.files.size());
  for (const auto& file : batch.files) shared->sources.push_back(file.path);
  shared->offers = offers;
  shared->transfer_id = batch.transfer_id;
  shared->started = started;
  shared->cancel = batch.cancel;
  // A configured depth of 0 becomes 1, so the pipeline and the buffer pool sized from it below
  // have at least one slot; a depth of 4 stays 4.
  shared->pipeline_depth = static_cast<std::size_t>(std::max<std::uint64_t>(batch.config->pipeline_depth, 1));
  shared->buffers = ChunkBufferPool::for_pipeline(shared->pipeline_depth, batch.config->chunk_size);
  shared->table = table;
  shared->blocking = environment.blocking;
  shared->clock = environment.clock;
  std::shared_ptr<const QuicSendBatch> context = shared;
  // The lambda is not a coroutine itself: it passes a copy of context into send_file_traced, whose
  // frame then owns it. A started send thus stays valid even after this function object is gone.
  QuicFileOperation send_file =
      [context](std::uint64_t index) -> asio::awaitable<tl::expected<void, ShareError>> {
    return send_file_traced(index, context);
  };
  auto sent = co_await quic_batch_send_loop(offers.size(), std::move(send_file), batch.cancel,
                                            control_recv, clock);
  // Written for each failure of the loop, not just a local cancel, so the receiver learns that no
  // more files are coming. The original error is still the one returned.
  if (!sent) {
    co_await write_cancel(*control_send, clock);
    co_return sent;
  }
  publish_completed(*table, offers, *batch.progress, clock);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  // The elapsed time is held at 0 or above before the unsigned cast, as -1 would otherwise be
  // logged as a huge number.
  log::info(kQuicAdapterLogTarget,
            "multi-item batch transfer completed successfully (QUIC, stream per file)",
            {{"transfer_id", tid},
             {"files", offers.size()},
             {"elapsed_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0))}});
  co_return sent;
}

asio::awaitable<tl::expected<void, ShareError>> quic_send_batch(
    std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch,
    const QuicSendEnvironment& environment) {
  // The peer's identity is settled before the files are prepared or the manifest is written, so a
  // mismatched device is sent no file names. When no expected key is given, a proven key of
  // whatever value is enough.
  const auto proven = connection->peer_key();
  if (!proven) {
    co_return tl::unexpected(ShareError::protocol(
        "the stream-per-file framing requires a transport that already proved the peer; there "
        "is no app-layer handshake on this path"));
  }
  if (batch.expected_key && *batch.expected_key != *proven) {
    log::warn(kManagerLogTarget,
              "transport-proven peer does not match chosen device — aborting (fail closed)",
              {{"expected", short_key(*batch.expected_key)}, {"actual", short_key(*proven)}});
    co_return tl::unexpected(ShareError::recipient_mismatch());
  }
  auto offers = co_await quic_prepare_manifest(batch, environment);
  if (!offers) co_return tl::unexpected(std::move(offers.error()));
  const auto manifest = control_payload_encode(Manifest{batch.transfer_id, *offers});
  auto control = co_await offer_on_new_stream(*connection, manifest);
  if (!control) co_return tl::unexpected(std::move(control.error()));
  co_return co_await quic_await_decision_and_send(std::move(connection), control->send,
                                                  control->recv, std::move(*offers), batch,
                                                  environment);
}

// Writes the manifest before the handshake is confirmed, then waits for confirmation before
// reading the decision or sending files. The expected key is required because it goes into the
// confirmation, there being no proven key to compare at the start.
asio::awaitable<tl::expected<void, ShareError>> quic_send_batch_0rtt(
    std::shared_ptr<mesh::QuicConnection> connection, const QuicBatchInput& batch,
    const QuicSendEnvironment& environment) {
  if (!batch.expected_key) {
    co_return tl::unexpected(ShareError::protocol("a resumed QUIC session needs the peer's key"));
  }
  auto offers = co_await quic_prepare_manifest(batch, environment);
  if (!offers) co_return tl::unexpected(std::move(offers.error()));
  // The encoded bytes are kept after the first write so that the same offer can be sent again if
  // the early flight is refused.
  const auto manifest = control_payload_encode(Manifest{batch.transfer_id, *offers});
  // Preparing files can take a while, so a cancel made meanwhile is caught here, before a stream
  // exists and so with no Cancel frame to write.
  if (batch.cancel.is_cancelled()) co_return tl::unexpected(ShareError::cancelled());

  // The early flight. A write that fails here may be the peer refusing the early data,
  // which only the confirmation below tells; it is judged after it.
  std::optional<ControlStream> early;
  std::optional<ShareError> early_failure;
  // Preparing the offers may take longer than the handshake: a stream opened after it
  // completed went at 1-RTT, and a refusal of the early data leaves it standing.
  bool in_first_flight = false;
  {
    auto opened = co_await connection->open_bidi_stream();
    if (!opened) {
      co_return tl::unexpected(ShareError::connection_lost(opened.error().display()));
    }
    // Has to be read before opened->send is moved from on the next line.
    in_first_flight = opened->send->early();
    early = ControlStream{std::make_shared<QuicStreamSendHalf>(std::move(opened->send)),
                          std::make_shared<QuicStreamRecvHalf>(std::move(opened->recv))};
    if (auto written = co_await quic_control_frame_write(
            *early->send, static_cast<std::uint8_t>(ControlKind::Manifest), manifest);
        !written) {
      early_failure = std::move(written.error());
    }
  }

  const mesh::quic_resume::ZeroRtt dial{connection->remote_address(), connection,
                                        *batch.expected_key};
  auto confirmed =
      co_await mesh::quic_zero_rtt_confirm(dial, environment.own_key, *environment.zero_rtt);
  if (!confirmed) co_return tl::unexpected(ShareError::connection_lost(confirmed.error().display()));
  // Confirmation can succeed with the early data refused: the connection then stands, and only
  // what was sent early is lost.
  const bool refused = confirmed->early_data == mesh::EarlyDataOutcome::Rejected;

  ControlStream control = std::move(*early);
  // A refusal matters only if the manifest's stream was part of the early flight. In that case a
  // new stream replaces it and an earlier write failure is ignored, since it is explained by the
  // refusal. If the stream opened after the handshake it is kept, and a write failure there is
  // final, as it is when the early data was accepted.
  if (refused && in_first_flight) {
    log::debug(kQuicAdapterLogTarget,
               "the peer refused our 0-RTT flight; re-sending the offer at 1-RTT",
               {{"transfer_id", transfer_text(batch)}, {"peer", short_key(confirmed->peer_key)}});
    auto resent = co_await offer_on_new_stream(*connection, manifest);
    if (!resent) co_return tl::unexpected(std::move(resent.error()));
    control = std::move(*resent);
  } else if (early_failure) {
    co_return tl::unexpected(std::move(*early_failure));
  }
  auto sent = co_await quic_await_decision_and_send(connection, control.send, control.recv,
                                                    std::move(*offers), batch, environment);
  if (!sent) co_return sent;
  log::debug(kManagerLogTarget, "QUIC batch sent over a resumed session",
             {{"transfer_id", transfer_text(batch)}, {"early", refused}});
  co_return sent;
}

std::shared_ptr<QuicBatchSender> quic_batch_sender_new(QuicTransferEndpoint endpoint,
                                                       QuicSendEnvironment environment) {
  return std::make_shared<EndpointQuicSender>(std::move(endpoint), std::move(environment));
}

// Builds a dial stage over this single endpoint and wraps it to run on the endpoint's strand. The
// stage's zero-RTT memory is returned beside it, so that a sender's environment can be given the
// same memory for confirming resumed sessions.
EndpointQuicStage quic_stage_on_endpoint(QuicTransferEndpoint endpoint,
                                         const identity::DeviceSigningKey& key,
                                         std::shared_ptr<rt::Clock> clock,
                                         mesh::QuicStageLimits limits) {
  auto stage = std::make_shared<mesh::QuicDialStage>(
      std::vector<std::shared_ptr<mesh::QuicEndpoint>>{endpoint.endpoint}, key, std::move(clock),
      limits);
  // Fetched before stage is moved into the wrapper, after which the pointer here is empty.
  auto zero_rtt = stage->zero_rtt_memory();
  return EndpointQuicStage{std::make_shared<StrandQuicStage>(endpoint.strand, std::move(stage)),
                           std::move(zero_rtt)};
}

}  // namespace orb::share
