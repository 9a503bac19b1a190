/*
 * Sends a batch of files to one peer over QUIC or a stream connection. send_batch_task hands a
 * BatchSender to run_send_attempts and clears the stored resume state once a send has succeeded.
 * On a stream, send_batch_stream makes one handshake and then runs a sender session per file, in
 * list order, on the same buffer and keys. OfferLookahead prepares the offers of later files
 * meanwhile, and running totals place each file within the progress of the batch.
 */
#include "orb/share/send/batch_task.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <variant>

#include "stream/connection_stream.h"
#include "orb/log/log.h"
#include "orb/rt/task_handle.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/stream/stream_sender.h"
#include "orb/share/core/log_targets.h"
#include "send/send_attempts.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;

// The values are matched to the fields of AttemptPolicy by position, so the order here has to
// follow its declaration.
constexpr AttemptPolicy kBatchPolicy{
    "batch connection attempt failed",
    "QUIC batch interrupted — pausing to reconnect and resume",
    "batch interrupted — pausing to reconnect and resume",
    std::nullopt,
    "multi-item send failed",
    true,
};

using OfferManifest = std::vector<std::pair<std::string, std::uint64_t>>;

// Keeps the order of the items, so the file_index given to a session is also the file's position
// in this list.
OfferManifest manifest_of(std::span<const BatchItem> items) {
  OfferManifest manifest;
  manifest.reserve(items.size());
  for (const BatchItem& item : items)
    manifest.emplace_back(item.relative_name, item.size);
  return manifest;
}

std::uint64_t elapsed_ms(rt::Clock::duration elapsed) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The offers of a batch's next files, prepared on the blocking pool a run at a time while
// the files before them are sent, so that no file waits for its own. A small file's offer
// keeps the bytes its sample read, so its session sends them without reading it again
// (at most kRunFiles x 2 files of at most 64 KiB are held). A run that fails
// leaves its files to their sessions, which prepare each again: a file that cannot be
// offered fails where and as it would have without the look-ahead.
class OfferLookahead {
 public:
  // Keeps references to the items and the pool, so both must outlive this object, and the list
  // must not change while it is in use.
  OfferLookahead(const std::vector<BatchItem>& items, std::uint32_t chunk_size,
                 asio::thread_pool& pool)
      : items_(items), chunk_size_(chunk_size), pool_(pool) {}
  OfferLookahead(const OfferLookahead&) = delete;
  OfferLookahead& operator=(const OfferLookahead&) = delete;
  // A batch that fails or is cancelled midway can leave a run under way whose offers nobody will
  // take.
  ~OfferLookahead() {
    if (next_) next_->abort();
  }

  // The offer of items[index], asked for in order. None for the first file asked for
  // (its session prepares it while the run after it is prepared) and for a failed run.
  asio::awaitable<std::optional<PreparedOffer>> take(std::size_t index) {
    // The current run is used up. With 40 items, take(0) starts the run 1 to 16, take(1) collects
    // it and starts 17 to 32, take(17) starts 33 to 39, and take(33) finds nothing left to start.
    if (index >= ready_end_) {
      ready_.clear();
      if (next_) {
        auto joined = co_await next_->join();
        next_.reset();
        // The range moves on even if the run failed. ready_ is then empty, its files get no offer,
        // and the look-ahead carries on with the run after it.
        ready_first_ = ready_end_;
        ready_end_ = next_end_;
        // Offers are matched to files by position alone, so a list of another length is discarded
        // rather than risk pairing an offer with the wrong file.
        if (joined && *joined && (*joined)->size() == ready_end_ - ready_first_) {
          ready_ = std::move(**joined);
        }
      } else {
        ready_first_ = ready_end_ = index + 1;
      }
      co_await start_next();
    }
    // The first test covers the first file, which lies before the range; the second covers a
    // failed run, whose ready_ is empty.
    if (index < ready_first_ || index - ready_first_ >= ready_.size()) co_return std::nullopt;
    // The offer is moved out, so an index can be asked for only once.
    co_return std::move(ready_[index - ready_first_]);
  }

 private:
  // One blocking job a run (prepare_file_offers splits only longer lists): the pool keeps
  // its other threads for the files being sent.
  static constexpr std::size_t kRunFiles = 16;
  using Prepared = tl::expected<std::vector<PreparedOffer>, ShareError>;

  asio::awaitable<void> start_next() {
    next_end_ = std::min(items_.size(), ready_end_ + kRunFiles);
    // Past the last item next_ stays empty, and there is no later run to join.
    if (next_end_ <= ready_end_) co_return;
    std::vector<std::filesystem::path> paths;
    paths.reserve(next_end_ - ready_end_);
    for (std::size_t index = ready_end_; index < next_end_; ++index)
      paths.push_back(items_[index].path);
    // Spawned rather than awaited, so the run proceeds while the current file is sent. The job
    // owns its copies of the paths.
    next_.emplace(rt::spawn(co_await asio::this_coro::executor,
                            prepare_file_offers(pool_, std::move(paths), chunk_size_, true)));
  }

  const std::vector<BatchItem>& items_;
  const std::uint32_t chunk_size_;
  asio::thread_pool& pool_;
  std::vector<PreparedOffer> ready_;
  // ready_ holds the offers of the items from ready_first_ up to, but not including, ready_end_.
  std::size_t ready_first_ = 0;
  std::size_t ready_end_ = 0;
  // The run being prepared, covering the items from ready_end_ up to next_end_. Empty before the
  // first take and once the last run has been collected.
  std::optional<rt::TaskHandle<Prepared>> next_;
  std::size_t next_end_ = 0;
};

// One stream sender session for `item` on the batch's connection.
asio::awaitable<tl::expected<StreamSendOutcome, ShareError>> send_item(
    FrameBuffer& buffer, const BatchStreamInput& in, const HandshakeResult& session,
    const BatchItem& item, std::uint32_t file_index, std::optional<OfferManifest> manifest,
    const SendBatchBase* base, rt::Clock::time_point started,
    std::optional<PreparedOffer> prepared = std::nullopt) {
  const identity::DeviceIdentity& identity = in.transport_context->identity;
  StreamSenderInput input;
  input.transfer_id = in.transfer_id;
  input.file.path = item.path;
  input.file.sender_device_id = identity.id;
  // A name given for this send takes precedence over the display name of the device.
  input.file.sender_name = in.sender_name.value_or(identity.display_name);
  input.file.relative_path = item.relative_name;
  input.file.manifest = std::move(manifest);
  input.file.send_nonce = in.send_nonce;
  input.file.file_index = file_index;
  input.chunk_size = in.config->chunk_size;
  input.pipeline_depth = static_cast<std::size_t>(in.config->pipeline_depth);
  input.cipher = session.cipher;
  // Points into the caller's handshake result, which must stay alive until the session has
  // finished.
  input.send_key = &session.send_key;
  input.cancel = in.cancel;
  input.resume_store = in.resume_store;
  input.progress = in.progress;
  input.batch_base = base;
  input.started_at = started;
  input.clock = in.clock;
  input.blocking = in.blocking;
  input.own_thread = in.own_thread;
  input.prepared = std::move(prepared);
  auto sent = co_await sender_session(buffer, std::move(input));
  co_return sent;
}

// Carries out single attempts for run_send_attempts. It only reads the task input and moves
// nothing out of it, so a later attempt can send the same batch again.
class BatchSender final : public AttemptSender {
 public:
  explicit BatchSender(SendBatchTaskInput& input) : in_(input) {}

 private:
  asio::awaitable<AttemptSend> over_quic(std::shared_ptr<mesh::QuicConnection> connection,
                                         bool resumed) override {
    AttemptSend sent;
    sent.over_quic = true;
    sent.failure_transport = "quic";
    sent.success_label = "quic";
    // A missing QUIC engine is reported as the result of the attempt, in the same form as a failed
    // send.
    if (!in_.engines.quic) {
      sent.result = tl::unexpected(ShareError::protocol(std::string(kQuicUnavailableText)));
      co_return sent;
    }
    QuicBatchInput batch;
    batch.transfer_id = in_.transfer_id;
    batch.files = in_.items;
    batch.config = &in_.config;
    batch.progress = &in_.progress;
    batch.cancel = in_.cancel;
    batch.expected_key = in_.target.expected_key;
    batch.send_nonce = in_.send_nonce;
    batch.sender_name = in_.target.sender_name;
    sent.result =
        co_await quic_send_attempt(*in_.engines.quic, std::move(connection), resumed, batch);
    co_return sent;
  }

  asio::awaitable<AttemptSend> over_stream(mesh::PeerConnection connection) override {
    ConnectionStream link = connection_stream_new(std::move(connection), nullptr);
    BatchStreamInput input;
    input.transfer_id = in_.transfer_id;
    input.items = &in_.items;
    input.expected_key = in_.target.expected_key;
    input.config = &in_.config;
    input.progress = &in_.progress;
    input.cancel = in_.cancel;
    input.resume_store = in_.resume_store;
    input.transport_context = in_.transport_context.get();
    input.send_nonce = in_.send_nonce;
    input.sender_name = in_.target.sender_name;
    input.clock = in_.engines.clock.get();
    input.blocking = in_.engines.blocking.get();
    input.own_thread = in_.engines.own_thread;
    AttemptSend sent;
    sent.result = co_await send_batch_stream(*link.stream, std::move(input));
    const std::string label = link.label();
    sent.success_label = label;
    // Over WebRTC only success_label is filled in, and failure_transport keeps its default.
    if (label != mesh::peer_transport_label(mesh::PeerTransport::WebRtc)) {
      sent.failure_transport = label;
    }
    co_return sent;
  }

  SendBatchTaskInput& in_;
};

}  // namespace

// An empty file still counts as one chunk. With chunks of 64 bytes, 128 bytes make 2 and 130 make
// 3; adding the remainder separately avoids the overflow that rounding size up first could cause.
// chunk_size must not be 0.
std::uint64_t batch_item_chunks(std::uint64_t size, std::uint32_t chunk_size) {
  if (size == 0) return 1;
  return size / chunk_size + (size % chunk_size != 0);
}

// The first file that fails ends the batch with its error, and later files are not tried. The
// pointers in the input are borrowed and must stay valid until the coroutine finishes.
asio::awaitable<tl::expected<void, ShareError>> send_batch_stream(PeerStream& stream,
                                                                  BatchStreamInput in) {
  const std::vector<BatchItem>& items = *in.items;
  if (items.empty()) {
    co_return tl::unexpected(ShareError::protocol("no files to send (empty batch)"));
  }
  // Refused before anything is sent, since batch_item_chunks divides by this size.
  if (in.config->chunk_size == 0) co_return tl::unexpected(ShareError::protocol("chunk size of 0"));
  FrameBuffer buffer(stream);
  publish_key_exchanging(*in.progress);
  auto session =
      co_await sender_handshake(buffer, in.transfer_id, in.transport_context->identity.signing_key,
                                in.expected_key, in.cancel, *in.clock);
  if (!session) co_return tl::unexpected(std::move(session.error()));

  // A lone file goes without a batch base, look-ahead or closing progress message from here; its
  // session gets the manifest and prepares its own offer.
  if (items.size() == 1) {
    std::optional<OfferManifest> manifest = manifest_of(items);
    const auto started = in.clock->now();
    auto sent = co_await send_item(buffer, in, *session, items[0], 0, std::move(manifest), nullptr,
                                   started);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    co_return tl::expected<void, ShareError>{};
  }

  const std::uint32_t chunk_size = in.config->chunk_size;
  BatchProgress progress;
  // Summed up front because the base of the very first file already carries the total.
  for (const BatchItem& item : items)
    progress.total_bytes += item.size;
  progress.chunk_size = chunk_size;
  progress.is_batch = true;
  const std::string id = proto::uuid_to_string(in.transfer_id);
  // Taken after the handshake, so the elapsed time and speed of the batch leave the key exchange
  // out.
  const auto started = in.clock->now();
  log::info(kSenderLogTarget, "starting multi-item batch transfer",
            {{"transfer_id", id}, {"files", items.size()}, {"total_bytes", progress.total_bytes}});

  OfferLookahead lookahead(items, chunk_size, *in.blocking);
  for (std::size_t index = 0; index < items.size(); ++index) {
    // Catches a cancel between two files; during a file, its session holds the same cancel token.
    if (in.cancel.is_cancelled()) {
      // The receiver is told; a failure to tell it changes nothing.
      (void)co_await frame_write_message(stream, MessageType::Cancel, in.transfer_id, {});
      co_return tl::unexpected(ShareError::cancelled());
    }
    // What came before this file. For files of 100 and 50 bytes in chunks of 64, the second gets
    // 100 bytes and 2 chunks before it, of 150 in total.
    const SendBatchBase base{progress.bytes_before, progress.chunks_before, progress.total_bytes,
                             true};
    std::optional<OfferManifest> manifest;
    // The list of the whole batch travels with the first file only.
    if (index == 0) manifest = manifest_of(items);
    std::optional<PreparedOffer> prepared = co_await lookahead.take(index);
    auto sent =
        co_await send_item(buffer, in, *session, items[index], static_cast<std::uint32_t>(index),
                           std::move(manifest), &base, started, std::move(prepared));
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    // The totals grow only after a file has been sent, so the next base counts finished files
    // alone.
    progress.bytes_before += items[index].size;
    const std::uint64_t chunks = batch_item_chunks(items[index].size, chunk_size);
    progress.chunks_before += chunks;
    progress.chunks_done += chunks;
  }

  const auto elapsed = in.clock->now() - started;
  // One closing message for the whole batch. Having got here, no file has failed, so the
  // transferred and confirmed counts are set to the totals.
  TransferProgress completed;
  completed.state = {proto::TransferState::Kind::Completed, {}};
  completed.elapsed = elapsed;
  completed.transfer_id = in.transfer_id;
  completed.bytes_transferred = progress.total_bytes;
  completed.bytes_confirmed = progress.total_bytes;
  completed.total_bytes = progress.total_bytes;
  completed.chunks_acked = progress.chunks_done;
  completed.total_chunks = progress.chunks_done;
  completed.speed_bps =
      transfer_rate_and_eta(progress.total_bytes, progress.total_bytes, elapsed).speed_bps;
  in.progress->send(std::move(completed));
  log::info(kSenderLogTarget, "multi-item batch transfer completed successfully",
            {{"transfer_id", id}, {"files", items.size()}, {"elapsed_ms", elapsed_ms(elapsed)}});
  co_return tl::expected<void, ShareError>{};
}

// Takes the input by value so that it lives in the coroutine frame: the loop and the sender keep
// pointers and references into it across the awaits.
asio::awaitable<void> send_batch_task(SendBatchTaskInput input) {
  AttemptLoop loop;
  loop.transfer_id = input.transfer_id;
  loop.target = &input.target;
  loop.progress = &input.progress;
  loop.cancel = input.cancel;
  loop.failures = input.failures.get();
  loop.resume_store = &input.resume_store;
  loop.targets = input.engines.targets.get();
  loop.connector = input.engines.connector.get();
  loop.clock = input.engines.clock.get();
  BatchSender sender(input);
  auto transport = co_await run_send_attempts(kBatchPolicy, loop, sender);
  // Without a successful transport the resume state is left in place for a later send to pick up.
  if (!transport) co_return;
  // The files have already been sent, so a failure to clear the state is logged and does not undo
  // the success.
  auto cleared = resume_state_enqueue_clear_transfer(input.resume_store, input.transfer_id);
  if (!cleared) {
    log::warn(kManagerLogTarget, "failed to clear sender resume state",
              {{"error", cleared.error().display()},
               {"transfer_id", proto::uuid_to_string(input.transfer_id)}});
  }
}

}  // namespace orb::share
