#include "orb/share/stream/stream_file_receive.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "orb/log/log.h"
#include "orb/proto/blake3.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/core/share_failure.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/transfer/read_stall.h"
#include "orb/share/chunk/receive_pipeline.h"
#include "orb/share/transfer/received_file.h"
#include "orb/share/stream/stream_frame.h"
#include "wire/wire_bytes.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::TransferState;

constexpr std::uint64_t kPoolBufferLimit = 4194304;
// The most opened chunks one write job takes.
constexpr std::size_t kAppendRunChunks = 8;

struct Counters {
  std::optional<std::uint64_t> last_acked;
  std::uint64_t bytes_written = 0;
  std::uint64_t chunks = 0;
};

enum class ReaderEnd { Done, SenderCancelled, LocalCancelled, Unexpected };

struct ReaderOutcome {
  ReaderEnd end = ReaderEnd::Done;
  std::vector<std::uint8_t> done_payload;
  MessageType unexpected = MessageType::Offer;
};

// One frame with its payload read straight into `buffer` (no zero fill), under the
// frame reader's checks and texts.
asio::awaitable<tl::expected<FrameHeader, ShareError>> read_frame_pooled(ByteReader& stream,
                                                                         PooledBuffer& buffer) {
  FrameHeaderBytes raw;
  auto header_read = co_await read_exact(stream, raw);
  if (!header_read) co_return tl::unexpected(ShareError::io(std::move(header_read.error())));
  if (*header_read == ExactRead::Ended) {
    co_return tl::unexpected(ShareError::connection_lost("connection closed while reading header"));
  }
  auto header = check_frame_header(raw);
  if (!header) co_return tl::unexpected(ShareError::protocol(std::move(header.error())));
  ByteBuffer& bytes = buffer.bytes();
  const auto length = static_cast<std::size_t>(header->payload_len);
  if (length == 0) bytes.clear();
  if (length > 0) {
    auto payload_read = co_await read_exact_growing(stream, bytes, length);
    if (!payload_read) co_return tl::unexpected(ShareError::io(std::move(payload_read.error())));
    if (*payload_read == ExactRead::Ended) {
      co_return tl::unexpected(
          ShareError::connection_lost("connection closed while reading payload"));
    }
  }
  co_return *header;
}

struct ReaderInput {
  PeerStream* stream;
  std::shared_ptr<ChunkBufferPool> pool;
  rt::CancelToken cancel;
  rt::Clock* clock;
  std::uint64_t start_chunk = 0;
  std::uint64_t total_chunks = 0;
  // Set when a newer connection of the same sender takes the partial over.
  rt::CancelToken superseded;
};

// Like a lost link: the partial and its checkpoint stay for the receive that took over.
ShareError superseded_error() {
  return ShareError::connection_lost(std::string(kPartialTakenOverText));
}

asio::awaitable<tl::expected<ReaderOutcome, ShareError>> receive_frames(
    ReaderInput input, ReceivePipelineSubmitter submitter, ReadWait& wait) {
  std::uint64_t index = input.start_chunk;
  for (;;) {
    PooledBuffer buffer = chunk_buffer_pool_take(input.pool);
    if (input.cancel.is_cancelled()) co_return ReaderOutcome{ReaderEnd::LocalCancelled, {}, {}};
    if (input.superseded.is_cancelled()) co_return tl::unexpected(superseded_error());
    wait.since = input.clock->now();
    auto read = co_await read_frame_pooled(*input.stream, buffer);
    wait.since.reset();
    if (!read) co_return tl::unexpected(std::move(read.error()));
    const FrameHeader header = *read;
    switch (header.message_type) {
      case MessageType::Chunk: {
        if (index >= input.total_chunks) {
          co_return tl::unexpected(
              ShareError::protocol("sender streamed more chunks than the offer declared"));
        }
        auto queued = co_await recv_pipeline_task(submitter, index, std::move(buffer));
        if (!queued) co_return tl::unexpected(std::move(queued.error()));
        ++index;
        break;
      }
      case MessageType::Done: {
        ReaderOutcome outcome{ReaderEnd::Done, {}, {}};
        outcome.done_payload.assign(buffer.data(), buffer.data() + buffer.size());
        co_return outcome;
      }
      case MessageType::Cancel:
        co_return ReaderOutcome{ReaderEnd::SenderCancelled, {}, {}};
      default:
        co_return ReaderOutcome{ReaderEnd::Unexpected, {}, header.message_type};
    }
  }
}

// The frames of the data phase until Done, a cancel or a stall. The tokens and the
// stall limit are watched once for the whole phase, not raced against every frame: a
// race per frame starts and cancels its members on each chunk.
asio::awaitable<tl::expected<ReaderOutcome, ShareError>> receive_reader_loop(
    ReaderInput input, ReceivePipelineSubmitter submitter) {
  ReadWait wait;
  rt::Clock& clock = *input.clock;
  const rt::CancelToken cancel = input.cancel;
  const rt::CancelToken superseded = input.superseded;
  auto watched =
      co_await watch_reads(cancel, superseded, clock, wait, kReceiveStallLimit,
                           receive_frames(std::move(input), std::move(submitter), wait));
  if (watched) co_return std::move(*watched);
  switch (watched.error()) {
    case ReadWatchEnd::Cancelled:
      co_return ReaderOutcome{ReaderEnd::LocalCancelled, {}, {}};
    case ReadWatchEnd::Superseded:
      co_return tl::unexpected(superseded_error());
    case ReadWatchEnd::Stalled:
      break;
  }
  co_return tl::unexpected(
      ShareError::connection_lost("read timed out (peer stalled mid-transfer)"));
}

struct WriterInput {
  PeerStream* stream;
  std::shared_ptr<IncomingFile> file;
  const ReceiveContext* context;
  const FileReceiveContext* file_context;
  ReceiveCounters* counters;
  std::uint64_t start_offset = 0;
  std::uint64_t start_chunk = 0;
  std::uint64_t interval = 65536;
  // The first chunk is written and hashed on the session's own thread: a pool thread
  // is seldom awake when a file's data begins, and waking one takes longer than the
  // write. Later runs go to the pool, beside the reads.
  bool first_chunk_here = false;
};

asio::awaitable<tl::expected<Counters, ShareError>> write_and_confirm(
    WriterInput input, ReceivePipelineConsumer consumer, IncomingConfirmations& confirmations) {
  const TransferOffer& offer = input.file_context->offer;
  Counters counters;
  counters.bytes_written = input.start_offset;
  counters.chunks = input.start_chunk;
  if (input.start_offset > 0) counters.last_acked = input.start_offset;
  std::uint64_t since_ack = 0;
  std::vector<PooledBuffer> run;
  std::vector<std::uint64_t> sizes;
  bool here = input.first_chunk_here;
  for (;;) {
    // The chunk waited for, then every later one already opened: one write job for all.
    auto next = co_await recv_pipeline_finish(consumer);
    if (!next) co_return tl::unexpected(std::move(next.error()));
    if (!*next) co_return counters;
    run.clear();
    sizes.clear();
    std::optional<ShareError> failed;
    bool ended = false;
    for (;;) {
      sizes.push_back((*next)->buffer.size());
      run.push_back(std::move((*next)->buffer));
      if (here || run.size() >= kAppendRunChunks || !recv_pipeline_ready(consumer)) break;
      next = co_await recv_pipeline_finish(consumer);
      // What came before a failure or the end is still written and confirmed.
      if (!next) {
        failed = std::move(next.error());
        break;
      }
      if (!*next) {
        ended = true;
        break;
      }
    }
    const AppendJobs jobs = here ? AppendJobs::Here : AppendJobs::SplitLarge;
    here = false;
    if (auto appended =
            co_await incoming_file_append_run(*input.context->blocking, input.file, std::move(run),
                                              offer.file_size, counters.bytes_written, jobs);
        !appended) {
      co_return tl::unexpected(std::move(appended.error()));
    }
    for (const std::uint64_t size : sizes) {
      counters.bytes_written += size;
      since_ack += size;
      counters.chunks += 1;
      // The whole file is confirmed only by the final Ack, after its hash matched.
      if (since_ack < input.interval || counters.bytes_written >= offer.file_size) continue;

      std::array<std::uint8_t, 8> sequence{};
      wire::store_le(sequence.data(), counters.chunks - 1, 8);
      if (auto sent = co_await frame_write_message(*input.stream, MessageType::Ack,
                                                   input.file_context->transfer_id, sequence);
          !sent) {
        co_return tl::unexpected(std::move(sent.error()));
      }
      counters.last_acked = counters.bytes_written;
      since_ack = 0;
      if (auto confirmed =
              confirmations.confirmed(counters.bytes_written);
          !confirmed) {
        co_return tl::unexpected(std::move(confirmed.error()));
      }
    }
    if (failed) co_return tl::unexpected(std::move(*failed));
    if (ended) co_return counters;
  }
}

// The writes and confirmations of the data phase, the newest confirmation held written
// on every way out.
asio::awaitable<tl::expected<Counters, ShareError>> receive_writer_loop(
    WriterInput input, ReceivePipelineConsumer consumer) {
  IncomingConfirmations confirmations(*input.file, *input.file_context, *input.counters,
                                      *input.context->clock);
  co_return co_await incoming_confirmed_to_end(
      confirmations, write_and_confirm(input, std::move(consumer), confirmations));
}

}  // namespace

asio::awaitable<void> receive_drain_until_closed(PeerStream& stream, rt::Clock& clock,
                                                 std::chrono::seconds limit) {
  auto drain = [](PeerStream& source) -> asio::awaitable<bool> {
    std::vector<std::uint8_t> scratch(65536);
    for (;;) {
      auto read = co_await source.read(scratch);
      if (!read || *read == 0) co_return true;
    }
  };
  (void)co_await rt::run_until(clock, rt::deadline_after(clock, limit), drain(stream));
}

tl::expected<void, ShareError> receive_offer_check(const TransferOffer& offer) {
  if (offer.chunk_size == 0) return tl::unexpected(ShareError::protocol("offer has zero chunk_size"));
  if (offer.chunk_size > kMaxFramePayload) {
    return tl::unexpected(ShareError::protocol(fmt::format(
        "offer chunk_size of {} exceeds the {}-byte frame limit", offer.chunk_size, kMaxFramePayload)));
  }
  const std::uint64_t expected = offer_total_chunks(offer.file_size, offer.chunk_size);
  if (offer.total_chunks != expected) {
    return tl::unexpected(ShareError::protocol(
        fmt::format("offer total_chunks {} disagrees with file_size/chunk_size (expected {})",
                    offer.total_chunks, expected)));
  }
  return {};
}

asio::awaitable<tl::expected<void, ShareError>> receiver_receive_file(
    PeerStream& stream, const ReceiveSettings& settings, const ReceiveContext& context,
    ReceiveFileArgs args) {
  const TransferOffer& offer = args.offer;
  if (auto checked = receive_offer_check(offer); !checked) co_return checked;
  rt::Clock& clock = *context.clock;
  const std::string tid = proto::uuid_to_string(args.transfer_id);

  FileReceiveContext file_context;
  file_context.offer = offer;
  file_context.store = args.store;
  file_context.progress = args.progress;
  file_context.save_dir = args.save_dir;
  file_context.transfer_id = args.transfer_id;
  file_context.resume_key = offer_display_name(offer);
  file_context.keep_row = args.counters->batch;
  file_context.peer_key = args.crypto->peer_identity_key;

  const rt::CancelToken superseded;
  std::optional<PartialTakeover> takeover;
  if (context.writers != nullptr) {
    takeover = PartialTakeover{context.writers, args.crypto->peer_identity_key,
                               [superseded] { superseded.cancel(); }, &clock};
  }
  const PartialTakeover* const taking_over = takeover ? &*takeover : nullptr;

  const std::optional<ResumeCheckpoint> row = std::move(args.resume_row);
  // Without a checkpoint nothing is proposed: the partial is opened with the folder, before
  // the answer, and not once more after it.
  const bool fresh = !row;
  // On a thread of its own the session opens a fresh partial itself: a new file is a
  // few metadata calls, whatever its size. Placing syncs the file's data and stays on the
  // pool.
  tl::expected<std::shared_ptr<IncomingFile>, ShareError> opened;
  if (fresh) {
    opened = co_await incoming_file_open_fresh(*context.blocking, args.save_dir,
                                               *file_context.resume_key,
                                               args.crypto->peer_identity_key, taking_over,
                                               args.own_thread);
  } else {
    opened = co_await incoming_file_open(*context.blocking, args.save_dir,
                                         *file_context.resume_key, args.crypto->peer_identity_key);
  }
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  std::shared_ptr<IncomingFile> file = std::move(*opened);

  const std::optional<IncomingResume> resume =
      co_await incoming_file_find_resume(*context.blocking, file, row, file_context,
                                         args.crypto->peer_identity_key, true, kReceiverLogTarget);

  std::uint64_t start_chunk = 0;
  std::uint64_t start_offset = 0;
  if (resume) {
    const std::uint64_t b = resume->prefix_len;
    const std::uint64_t r = b >= offer.file_size ? offer.total_chunks : b / offer.chunk_size;
    const auto resume_bytes = resume_payload_encode(ResumePayload{r - 1, resume->prefix_hash});
    if (auto sent = co_await frame_write_message(stream, MessageType::Resume, args.transfer_id,
                                                 resume_bytes);
        !sent) {
      co_return tl::unexpected(std::move(sent.error()));
    }
    log::info(kReceiverLogTarget, "sending resume",
              {{"from_chunk", r}, {"path", resume->row_path.string()}});
    auto answer = co_await frame_read_timed(stream, clock, kResumeAckWait, "resume ack");
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    if (answer->header.message_type == MessageType::Cancel) {
      co_return tl::unexpected(ShareError::cancelled_by_peer());
    }
    if (answer->header.message_type != MessageType::ResumeAck) {
      co_return tl::unexpected(ShareError::protocol(fmt::format(
          "expected ResumeAck, got {}", message_type_name(answer->header.message_type))));
    }
    auto ack = resume_ack_payload_decode(answer->payload);
    if (!ack) {
      co_return tl::unexpected(
          share_error_from_payload_decode("invalid resume ack payload", ack.error()));
    }
    if (ack->start_chunk == r) {
      start_chunk = r;
      start_offset = incoming_file_resume_taken(*file, *resume);
      receiver_note_resumed_from(file_context, resume->row_transfer_id);
    } else if (ack->start_chunk == 0) {
      incoming_file_resume_declined(*file);
      log::info(kReceiverLogTarget, "sender declined the resume — receiving fresh",
                {{"path", resume->row_path.string()}, {"requested_chunk", r}});
      if (auto cleared = resume_state_enqueue_clear_file(args.store, row->transfer_id,
                                                         row->file_key);
          !cleared) {
        log::warn(kReceiverLogTarget, "failed to clear rejected resume state",
                  {{"error", cleared.error().display()},
                   {"transfer_id", proto::uuid_to_string(row->transfer_id)},
                   {"file_key", row->file_key}});
      }
    } else {
      co_return tl::unexpected(ShareError::protocol(fmt::format(
          "sender answered resume at chunk {} but we asked for {}", ack->start_chunk, r)));
    }
  } else {
    if (auto sent = co_await frame_write_message(stream, MessageType::Accept, args.transfer_id, {});
        !sent) {
      if (fresh) receive_remove_partial(file->target);
      co_return tl::unexpected(std::move(sent.error()));
    }
  }

  if (!fresh) {
    if (auto started =
            co_await incoming_file_start(*context.blocking, file, start_offset, taking_over);
        !started) {
      co_return started;
    }
  }
  {
    TransferProgress started = transfer_progress_value(
        args.transfer_id, *args.counters, offer,
        TransferState{TransferState::Kind::Transferring, {}}, start_offset, start_chunk, 0,
        std::chrono::nanoseconds(0), clock);
    if (args.counters->batch) {
      batch_progress_send(*args.progress, std::move(started));
    } else {
      args.progress->send(std::move(started));
    }
  }

  // The data phase.
  // The queue holds a whole run while the run before it is being written.
  const std::size_t depth =
      std::max<std::size_t>({settings.pipeline_depth, kAppendRunChunks, 1});
  // A file smaller than a chunk gets buffers of its own size: a folder of small files
  // would otherwise take a whole chunk's buffer from the heap for each.
  const std::uint64_t largest_chunk =
      std::min<std::uint64_t>(offer.chunk_size, std::max<std::uint64_t>(offer.file_size, 1));
  const std::size_t buffer_capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(largest_chunk + 128, kPoolBufferLimit));
  auto pool =
      ChunkBufferPool::create(depth + 2 + kAppendRunChunks, buffer_capacity, 2 * buffer_capacity);
  ChunkOpener opener;
  opener.pool = pool;
  opener.cipher = args.crypto->cipher;
  opener.compression = offer.compression;
  opener.file_index = args.file_index;
  opener.chunk_size = offer.chunk_size;
  opener.file_size = offer.file_size;
  auto [submitter, consumer] =
      receive_pipeline_new(depth, chunk_open_fn(std::move(opener)));

  ReaderInput reader_input{&stream,   pool, args.cancel, &clock, start_chunk, offer.total_chunks,
                           superseded};
  WriterInput writer_input{&stream,      file,         &context,
                           &file_context, args.counters, start_offset,
                           start_chunk,  receive_confirmation_interval(
                                             offer.file_size, settings.confirmation_ceiling)};
  // A file of one chunk keeps the rule of its size: a batch of them keeps the pool busy.
  writer_input.first_chunk_here = args.own_thread && start_chunk + 1 < offer.total_chunks;
  auto phase = co_await rt::try_join(receive_reader_loop(reader_input, std::move(submitter)),
                                     receive_writer_loop(writer_input, std::move(consumer)));
  if (!phase) co_return tl::unexpected(std::move(phase.error()));
  // Named references, not a structured binding: clang 14 refuses bindings used after a
  // suspension point of a coroutine.
  auto& reader = std::get<0>(*phase);
  auto& writer = std::get<1>(*phase);

  switch (reader.end) {
    case ReaderEnd::SenderCancelled:
      // The peer's cancel goes on record before the state, so the outcome names it.
      if (context.failures != nullptr) {
        // Under the id the share module follows the receive by.
        const proto::Uuid routed{offer_identity_key(args.offer)};
        co_await failure_store_insert_if_absent(*context.failures, routed, [&] {
          TransferFailureContext failure_context;
          failure_context.bytes_at_failure = writer.bytes_written;
          failure_context.direction = proto::FailureDirection::Receive;
          failure_context.phase = proto::FailurePhase::Transferring;
          return failure_record_from_share_error(ShareError::cancelled_by_peer(), failure_context);
        });
      }
      receiver_record_cancelled(file_context, *args.counters, file->target, writer.bytes_written,
                                writer.chunks, clock);
      log::info(kReceiverLogTarget, "transfer cancelled by sender", {{"transfer_id", tid}});
      co_return tl::unexpected(ShareError::cancelled_by_peer());
    case ReaderEnd::LocalCancelled:
      (void)co_await frame_write_message(stream, MessageType::Cancel, args.transfer_id, {});
      receiver_record_cancelled(file_context, *args.counters, file->target, writer.bytes_written,
                                writer.chunks, clock);
      log::info(kReceiverLogTarget, "transfer cancelled by receiver", {{"transfer_id", tid}});
      co_await receive_drain_until_closed(stream, clock, kCancelDrainLimit);
      co_return tl::unexpected(ShareError::cancelled());
    case ReaderEnd::Unexpected:
      incoming_file_discard(*file, file_context);
      co_return tl::unexpected(ShareError::protocol(fmt::format(
          "unexpected message during transfer: {}", message_type_name(reader.unexpected))));
    case ReaderEnd::Done:
      break;
  }

  auto done = done_payload_decode(reader.done_payload);
  if (!done) {
    co_return tl::unexpected(share_error_from_payload_decode("invalid done payload", done.error()));
  }
  auto finished = co_await incoming_file_finish(file, done->file_hash, file_context, *args.counters,
                                                writer.bytes_written, context);
  if (!finished) co_return tl::unexpected(std::move(finished.error()));
  const fs::path placed = std::move(*finished);

  // The whole file is confirmed only now that its hash matched and it is in place; an
  // empty file, which the sender never waits on, gets no Ack.
  if (offer.file_size > 0 && writer.last_acked != offer.file_size) {
    std::array<std::uint8_t, 8> sequence{};
    wire::store_le(sequence.data(), offer.total_chunks - 1, 8);
    if (auto sent =
            co_await frame_write_message(stream, MessageType::Ack, args.transfer_id, sequence);
        !sent) {
      log::debug(kReceiverLogTarget, "final ack not delivered (peer likely already completed)",
                 {{"error", sent.error().display()}});
    }
  }
  co_return receive_finish_verified(file_context, *args.counters, placed, clock);
}

}  // namespace orb::share
