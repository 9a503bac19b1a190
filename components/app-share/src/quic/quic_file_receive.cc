#include "orb/share/quic/quic_file_receive.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <variant>

#include "orb/log/log.h"
#include "orb/rt/blocking.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/task_handle.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/quic/quic_stream_io.h"
#include "orb/share/transfer/receive_checkpoints.h"
#include "orb/share/transfer/received_file.h"
#include "orb/share/core/log_targets.h"
#include "wire/wire_bytes.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::TransferState;

constexpr std::uint64_t kChunkCapacityLimit = 4194304;
constexpr std::chrono::seconds kFinalCheckpointLinger{5};
// The most queued items one write job takes.
constexpr std::size_t kAppendRunItems = 8;
// While several files of a batch are in flight, each at a share of the link, a writer
// waits for this much before a job: one trip to the pool for several chunks.
constexpr std::uint64_t kBatchRunBytes = 524288;

struct WriterOutcome {
  std::optional<std::uint64_t> last_confirmation;
  std::uint64_t bytes_written = 0;
  std::uint64_t items_written = 0;
};

struct WriterInput {
  QuicSendHalf* send = nullptr;
  std::shared_ptr<IncomingFile> file;
  const FileReceiveContext* file_context = nullptr;
  ReceiveCounters* counters = nullptr;
  const ReceiveContext* context = nullptr;
  std::uint64_t start_offset = 0;
  std::uint64_t interval = 65536;
  // A job waits for this many bytes (or the file's end) before it goes to the pool; 0
  // takes what is queued.
  std::uint64_t run_bytes = 0;
  AppendJobs jobs = AppendJobs::SplitLarge;
  // The longest a newer confirmation waits before the row and progress are written.
  std::chrono::milliseconds confirmed_interval = kConfirmedWriteInterval;
};

bool is_peer_reset(const proto::IoError& error) {
  return error.kind() == proto::IoErrorKind::ConnectionReset;
}

// Hashes and writes what the reader hands over and confirms every interval, never the
// whole file: that confirmation waits for the hash check and the placement.
asio::awaitable<tl::expected<WriterOutcome, ShareError>> write_and_confirm(
    WriterInput input, rt::QueueReceiver<ChunkItem> chunks, IncomingConfirmations& confirmations) {
  const TransferOffer& offer = input.file_context->offer;
  WriterOutcome outcome;
  outcome.bytes_written = input.start_offset;
  if (input.start_offset > 0) outcome.last_confirmation = input.start_offset;
  std::uint64_t since_confirmation = 0;
  std::vector<PooledBuffer> run;
  std::vector<std::uint64_t> sizes;
  for (;;) {
    // The item waited for, then every later one already queued, then (with run_bytes)
    // the next ones until the run is that long: one write job for all.
    auto item = co_await chunks.recv();
    if (!item) co_return outcome;
    run.clear();
    sizes.clear();
    std::uint64_t run_size = 0;
    for (;;) {
      sizes.push_back(item->buffer.size());
      run_size += item->buffer.size();
      run.push_back(std::move(item->buffer));
      if (run.size() >= kAppendRunItems) break;
      if (auto next = chunks.try_recv(); next) {
        item = std::move(*next);
        continue;
      } else if (next.error() == rt::QueueFailure::Closed) {
        break;
      }
      // The file's first run goes at once, so its first bytes are in the partial early.
      if (outcome.items_written == 0 || run_size >= input.run_bytes ||
          outcome.bytes_written + run_size >= offer.file_size) {
        break;
      }
      item = co_await chunks.recv();
      if (!item) break;
    }
    if (auto appended =
            co_await incoming_file_append_run(*input.context->blocking, input.file, std::move(run),
                                              offer.file_size, outcome.bytes_written, input.jobs);
        !appended) {
      co_return tl::unexpected(std::move(appended.error()));
    }
    for (const std::uint64_t size : sizes) {
      outcome.bytes_written += size;
      since_confirmation += size;
      outcome.items_written += 1;
      if (since_confirmation < input.interval || outcome.bytes_written >= offer.file_size) continue;

      std::array<std::uint8_t, 8> confirmation{};
      wire::store_le(confirmation.data(), outcome.bytes_written, 8);
      if (auto sent = co_await write_all(*input.send, confirmation); !sent) {
        if (!is_peer_reset(sent.error())) co_return tl::unexpected(ShareError::io(sent.error()));
        log::debug(kQuicAdapterLogTarget, "the peer stopped reading confirmations",
                   {{"error", sent.error().display()}});
      }
      since_confirmation = 0;
      outcome.last_confirmation = outcome.bytes_written;
      // A file's counters carry no earlier files and total the file alone (quic_receive_file),
      // so the progress is this file's own.
      if (auto confirmed =
              confirmations.confirmed(outcome.bytes_written);
          !confirmed) {
        co_return tl::unexpected(std::move(confirmed.error()));
      }
    }
  }
}

// The writes and confirmations of one file, the newest confirmation held written on
// every way out.
asio::awaitable<tl::expected<WriterOutcome, ShareError>> quic_send_confirmations(
    WriterInput input, rt::QueueReceiver<ChunkItem> chunks) {
  IncomingConfirmations confirmations(*input.file, *input.file_context, *input.counters,
                                      *input.context->clock, input.confirmed_interval);
  co_return co_await incoming_confirmed_to_end(
      confirmations, write_and_confirm(input, std::move(chunks), confirmations));
}

ShareError taken_over() {
  return ShareError::connection_lost(std::string(kPartialTakenOverText));
}

// One read of at most `destination.size()` bytes. The phase's watch ends it on a cancel,
// a takeover or a 60 s stall.
asio::awaitable<tl::expected<std::size_t, ShareError>> read_some_watched(
    QuicRecvHalf& recv, std::span<std::uint8_t> destination, ReadWait& wait, rt::Clock& clock) {
  wait = ReadWait{clock.now(), "a file stream"};
  auto read = co_await recv.read(destination);
  wait.since.reset();
  if (!read) {
    if (is_peer_reset(read.error())) {
      log::debug(kQuicAdapterLogTarget, "the peer reset the file stream — cancelled",
                 {{"error", read.error().display()}});
      co_return tl::unexpected(ShareError::cancelled_by_peer());
    }
    co_return tl::unexpected(ShareError::io(std::move(read.error())));
  }
  co_return *read;
}

ShareError writer_gone() {
  return ShareError::connection_lost("the file writer stopped before the stream ended");
}

// The checkpoint row of this file, when the store can be read.
asio::awaitable<std::optional<ResumeCheckpoint>> find_checkpoint(const QuicReceiveBatch& batch,
                                                                 const ResumeKey& key) {
  // Only a file that had a row when the batch began can have one now: the rows of this
  // batch's files are written by their own receives, each after its lookup.
  if (batch.with_rows && !batch.with_rows->contains(key)) {
    co_return std::nullopt;
  }
  auto found = co_await resume_state_lookup_by_key(batch.store, key, batch.peer_key);
  if (!found) {
    log::warn(kQuicAdapterLogTarget, "could not read a resume checkpoint — receiving fresh",
              {{"error", found.error().display()}});
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

// Stops and resets a cancelled file's stream with code 1, so the sender tells the
// cancel from a broken link.
void stop_for_cancel(QuicSendHalf& send, QuicRecvHalf& recv) {
  recv.stop(kQuicResetCancelled);
  send.reset(kQuicResetCancelled);
}

}  // namespace

asio::awaitable<std::optional<std::set<ResumeKey>>> quic_batch_rows_read(ResumeStateStore store,
                                                                         PeerKey peer_key) {
  auto rows = co_await resume_state_all_rows(std::move(store));
  if (!rows) co_return std::nullopt;
  std::set<ResumeKey> keys;
  for (const ResumeCheckpoint& row : *rows) {
    if (row.peer_key == peer_key) keys.insert(row.key());
  }
  co_return keys;
}

std::uint64_t quic_zstd_frame_bound(std::uint64_t plain) {
  return ZSTD_COMPRESSBOUND(plain);
}

namespace {

// The reads of one file stream, raced against nothing: quic_read_file_stream watches
// the tokens and the stall limit once for all of them.
asio::awaitable<tl::expected<proto::Blake3Digest, ShareError>> read_file_stream(
    QuicStreamReaderInput input, rt::BoundedSender<ChunkItem> chunks, ReadWait& wait) {
  rt::Clock& clock = *input.clock;
  std::uint64_t remaining = input.remaining;
  std::uint64_t sequence = 0;
  const std::size_t capacity = std::max<std::size_t>(input.chunk_capacity, 1);
  // A file of more than one chunk hands its first burst on at once, so its first bytes
  // reach the file without waiting for a whole chunk to cross a congestion window that
  // is still opening; the next item fills up to the chunk's end.
  const bool first_burst = input.remaining > capacity;
  std::uint64_t taken = 0;
  while (remaining > 0) {
    if (input.compression == Compression::None) {
      if (input.cancel.is_cancelled()) co_return tl::unexpected(ShareError::cancelled());
      PooledBuffer buffer = chunk_buffer_pool_take(input.pool);
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining, capacity - taken % capacity));
      buffer.bytes().resize(want);
      // The writer gets whole chunks (the last one holds what is left of the file), not
      // one item per burst of datagrams: what has arrived is taken first, then a wait
      // takes the next bytes straight into the chunk. The sender never waits for the
      // confirmations, so a chunk being filled holds nothing up.
      std::size_t filled = 0;
      while (filled < want && !(first_burst && sequence == 0 && filled > 0)) {
        const std::span<std::uint8_t> rest(buffer.data() + filled, want - filled);
        auto ready = input.recv->try_read(rest);
        std::size_t got = 0;
        if (ready && *ready) {
          got = **ready;
        } else {
          auto read = co_await read_some_watched(*input.recv, rest, wait, clock);
          if (!read) co_return tl::unexpected(std::move(read.error()));
          got = *read;
        }
        if (got == 0) break;
        filled += got;
      }
      if (filled == 0) {
        co_return tl::unexpected(ShareError::connection_lost(fmt::format(
            "the file stream ended {} bytes short of the offered file", remaining)));
      }
      buffer.bytes().resize(filled);
      remaining -= filled;
      taken += filled;
      ChunkItem item{sequence, std::move(buffer)};
      auto handed = co_await chunks.send(std::move(item));
      if (!handed) co_return tl::unexpected(writer_gone());
      ++sequence;
      continue;
    }
    const std::uint64_t due = std::min<std::uint64_t>(remaining, capacity);
    std::array<std::uint8_t, 4> prefix{};
    if (auto read = co_await quic_read_exact_watched(*input.recv, prefix, "a frame's length prefix",
                                                     wait, clock);
        !read) {
      co_return tl::unexpected(std::move(read.error()));
    }
    const std::uint64_t length = wire::load_le(prefix.data(), 4);
    const std::uint64_t bound = quic_zstd_frame_bound(due);
    if (length == 0 || length > bound) {
      co_return tl::unexpected(ShareError::protocol(fmt::format(
          "a frame of {} bytes was announced where {} plaintext bytes are due — outside the "
          "1..={} a zstd frame of that size can occupy",
          length, due, bound)));
    }
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(length));
    if (auto read =
            co_await quic_read_exact_watched(*input.recv, frame, "a compressed frame", wait, clock);
        !read) {
      co_return tl::unexpected(std::move(read.error()));
    }
    auto decode = [frame = std::move(frame), buffer = chunk_buffer_pool_take(input.pool),
                   due]() mutable -> tl::expected<PooledBuffer, ShareError> {
      auto decoded = chunk_payload_decode(Compression::Zstd, frame, due, buffer.bytes());
      if (!decoded) return tl::unexpected(std::move(decoded.error()));
      return std::move(buffer);
    };
    auto decoder_lost = [](const rt::BlockingError&) {
      return ShareError::protocol(fmt::format("the frame decoder stopped: {}", "job lost"));
    };
    auto decoded = co_await rt::run_blocking(*input.blocking, std::move(decode), decoder_lost);
    if (!decoded) co_return tl::unexpected(std::move(decoded.error()));
    remaining -= due;
    ChunkItem item{sequence, std::move(*decoded)};
    auto handed = co_await chunks.send(std::move(item));
    if (!handed) co_return tl::unexpected(writer_gone());
    ++sequence;
  }
  proto::Blake3Digest trailer{};
  if (auto read = co_await quic_read_exact_watched(*input.recv, trailer, "file hash", wait, clock);
      !read) {
    co_return tl::unexpected(std::move(read.error()));
  }
  co_return trailer;
}

}  // namespace

asio::awaitable<tl::expected<proto::Blake3Digest, ShareError>> quic_read_file_stream(
    QuicStreamReaderInput input, rt::BoundedSender<ChunkItem> chunks) {
  ReadWait wait;
  rt::Clock& clock = *input.clock;
  const rt::CancelToken cancel = input.cancel;
  const rt::CancelToken superseded = input.superseded;
  auto watched = co_await watch_reads(cancel, superseded, clock, wait, kQuicFieldReadLimit,
                                      read_file_stream(std::move(input), std::move(chunks), wait));
  if (watched) co_return std::move(*watched);
  switch (watched.error()) {
    case ReadWatchEnd::Cancelled:
      co_return tl::unexpected(ShareError::cancelled());
    case ReadWatchEnd::Superseded:
      co_return tl::unexpected(taken_over());
    case ReadWatchEnd::Stalled:
      break;
  }
  co_return tl::unexpected(
      ShareError::connection_lost(fmt::format("timed out reading {}", wait.label)));
}

asio::awaitable<void> quic_final_checkpoint_linger(QuicSendHalf& send, rt::Clock& clock) {
  co_await quic_linger_acknowledged(send, clock, kFinalCheckpointLinger);
}

asio::awaitable<tl::expected<void, ShareError>> quic_receive_file(
    std::shared_ptr<QuicReceiveBatch> batch, QuicSendHalf& send, QuicRecvHalf& recv,
    std::uint64_t file_index, ProgressSender& progress, QuicFinalLinger linger) {
  const TransferOffer& offer = batch->offers[file_index];
  const ReceiveContext& context = *batch->context;
  rt::Clock& clock = *context.clock;
  const ResumeKey key = offer_display_name(offer);

  FileReceiveContext file_context;
  file_context.offer = offer;
  file_context.store = batch->store;
  file_context.progress = &progress;
  file_context.save_dir = batch->save_dir;
  file_context.transfer_id = batch->transfer_id;
  file_context.resume_key = key;
  file_context.keep_row = batch->offers.size() >= 2;
  file_context.peer_key = batch->peer_key;
  ReceiveCounters counters;
  counters.started = batch->started;
  counters.batch = true;
  counters.batch_total_bytes = offer.file_size;

  std::optional<PartialTakeover> takeover;
  if (context.writers != nullptr) {
    // A stale receive of this key (its sender died) ends its reads as by a lost link:
    // its partial and checkpoint stay for this one, its connection closes as it returns.
    auto end_this = [superseded = batch->superseded] { superseded.cancel(); };
    takeover = PartialTakeover{context.writers, batch->peer_key, std::move(end_this), &clock};
  }
  const PartialTakeover* const taking_over = takeover ? &*takeover : nullptr;

  std::optional<ResumeCheckpoint> row = co_await find_checkpoint(*batch, key);
  // Without a checkpoint nothing is proposed: the zero proposal goes out at once, and the
  // partial is opened with the folder while it crosses to the sender and the decision
  // comes back, not once more after the decision.
  const bool fresh = !row;
  std::array<std::uint8_t, 40> proposed{};
  std::array<std::uint8_t, 8> decision_bytes{};
  auto read_decision = [&]() -> asio::awaitable<tl::expected<void, ShareError>> {
    auto read = co_await quic_read_exact_or_cancel(recv, decision_bytes, "resume decision",
                                                   batch->cancel, clock);
    if (!read && read.error().kind() == ShareError::Kind::Cancelled) stop_for_cancel(send, recv);
    co_return read;
  };
  std::shared_ptr<IncomingFile> file;
  std::optional<IncomingResume> resume;
  // Until the data starts, a fresh file's partial holds nothing worth keeping.
  auto before_data = [&file, fresh](ShareError error) {
    if (fresh && file) receive_remove_partial(file->target);
    return tl::unexpected(std::move(error));
  };
  if (fresh) {
    if (auto written = co_await write_all(send, proposed); !written) {
      co_return tl::unexpected(ShareError::io(std::move(written.error())));
    }
    auto [opened, decided] = co_await rt::join(
        incoming_file_open_fresh(*context.blocking, batch->save_dir, key, batch->peer_key,
                                 taking_over),
        read_decision());
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    file = std::move(*opened);
    if (!decided) co_return before_data(std::move(decided.error()));
  } else {
    auto opened =
        co_await incoming_file_open(*context.blocking, batch->save_dir, key, batch->peer_key);
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    file = std::move(*opened);
    resume = co_await incoming_file_find_resume(*context.blocking, file, std::move(row),
                                                file_context, batch->peer_key, false,
                                                kQuicAdapterLogTarget);
    if (resume && resume->prefix_len > 0) {
      wire::store_le(proposed.data(), resume->prefix_len, 8);
      std::copy(resume->prefix_hash.begin(), resume->prefix_hash.end(), proposed.begin() + 8);
    }
    if (auto written = co_await write_all(send, proposed); !written) {
      co_return before_data(ShareError::io(std::move(written.error())));
    }
    if (auto decided = co_await read_decision(); !decided) {
      co_return before_data(std::move(decided.error()));
    }
  }
  const std::uint64_t proposed_offset = resume ? resume->prefix_len : 0;
  const std::uint64_t decision = wire::load_le(decision_bytes.data(), 8);
  std::uint64_t start_offset = 0;
  if (decision == 0) {
    incoming_file_resume_declined(*file);
  } else if (decision == proposed_offset) {
    log::info(kQuicAdapterLogTarget, "resuming a file into its partial",
              {{"file", offer.file_name},
               {"resume_offset", decision},
               {"path", file->target.partial_path().string()}});
    start_offset = incoming_file_resume_taken(*file, *resume);
    receiver_note_resumed_from(file_context, resume->row_transfer_id);
  } else {
    co_return before_data(ShareError::protocol(fmt::format(
        "the sender accepted a resume at byte {}, which is not the {} that was proposed", decision,
        proposed_offset)));
  }

  if (!fresh) {
    if (auto started =
            co_await incoming_file_start(*context.blocking, file, start_offset, taking_over);
        !started) {
      co_return started;
    }
  }

  const std::size_t depth = std::max<std::size_t>(batch->settings.pipeline_depth, 1);
  const std::size_t capacity = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(offer.chunk_size, 1, kChunkCapacityLimit));
  auto pool = ChunkBufferPool::create(depth + 2 + kAppendRunItems, capacity, 2 * capacity);
  auto [chunk_sender, chunk_receiver] = rt::bounded_queue<ChunkItem>(depth);
  QuicStreamReaderInput reader;
  reader.recv = &recv;
  reader.remaining = offer.file_size - std::min(start_offset, offer.file_size);
  reader.chunk_capacity = capacity;
  reader.compression = offer.compression;
  reader.pool = pool;
  reader.cancel = batch->cancel;
  reader.superseded = batch->superseded;
  reader.blocking = context.blocking;
  reader.clock = &clock;
  WriterInput writer{&send,
                     file,
                     &file_context,
                     &counters,
                     &context,
                     start_offset,
                     receive_confirmation_interval(offer.file_size,
                                                   batch->settings.confirmation_ceiling)};
  if (batch->offers.size() >= 2) {
    writer.run_bytes = kBatchRunBytes;
    writer.jobs = AppendJobs::One;
    writer.confirmed_interval = kBatchFileConfirmedWriteInterval;
  }
  auto phase = co_await rt::try_join(quic_read_file_stream(reader, std::move(chunk_sender)),
                                     quic_send_confirmations(writer, std::move(chunk_receiver)));
  if (!phase) {
    if (phase.error().kind() == ShareError::Kind::Cancelled) {
      // A cancelled file is not resumed: its row and its partial go with it.
      stop_for_cancel(send, recv);
      incoming_file_discard(*file, file_context);
    }
    co_return tl::unexpected(std::move(phase.error()));
  }
  auto& [trailer, written] = *phase;

  auto finished = co_await incoming_file_finish(file, trailer, file_context, counters,
                                                written.bytes_written, context);
  if (!finished) co_return tl::unexpected(std::move(finished.error()));
  const fs::path placed = std::move(*finished);
  batch->placed[file_index] = placed;

  // The only confirmation of the whole file, now that its hash matched and it is in
  // place. A resume that started at the end already confirmed it.
  if (written.last_confirmation != offer.file_size || offer.file_size == 0) {
    std::array<std::uint8_t, 8> final_checkpoint{};
    wire::store_le(final_checkpoint.data(), offer.file_size, 8);
    if (auto sent = co_await write_all(send, final_checkpoint); !sent) {
      if (is_peer_reset(sent.error())) {
        log::debug(kQuicAdapterLogTarget, "the peer stopped reading confirmations",
                   {{"error", sent.error().display()}});
      } else {
        log::debug(kQuicAdapterLogTarget, "final checkpoint not delivered (peer likely already gone)",
                   {{"error", sent.error().display()}});
      }
    }
  }
  (void)co_await send.finish();
  auto verified = receive_finish_verified(file_context, counters, placed, clock);
  if (linger == QuicFinalLinger::Here) co_await quic_final_checkpoint_linger(send, clock);
  co_return verified;
}

asio::awaitable<tl::expected<void, ShareError>> quic_file_stream_task(
    std::unique_ptr<QuicSendHalf> send, std::unique_ptr<QuicRecvHalf> recv,
    std::shared_ptr<QuicReceiveBatch> batch) {
  rt::Clock& clock = *batch->context->clock;
  QuicFileStreamEnd ended =
      co_await quic_file_stream_run(std::move(send), std::move(recv), std::move(batch));
  if (ended.lingering_send) co_await quic_final_checkpoint_linger(*ended.lingering_send, clock);
  co_return std::move(ended.result);
}

asio::awaitable<QuicFileStreamEnd> quic_file_stream_run(std::unique_ptr<QuicSendHalf> send,
                                                        std::unique_ptr<QuicRecvHalf> recv,
                                                        std::shared_ptr<QuicReceiveBatch> batch) {
  rt::Clock& clock = *batch->context->clock;
  auto failed = [](ShareError error) {
    return QuicFileStreamEnd{tl::unexpected(std::move(error)), nullptr, nullptr};
  };
  std::array<std::uint8_t, 8> header{};
  if (auto read = co_await quic_read_exact_or_cancel(*recv, header, "file stream header",
                                                     batch->cancel, clock);
      !read) {
    if (read.error().kind() == ShareError::Kind::Cancelled) stop_for_cancel(*send, *recv);
    co_return failed(std::move(read.error()));
  }
  const std::uint64_t index = wire::load_le(header.data(), 8);
  if (index >= batch->offers.size()) {
    co_return failed(ShareError::protocol(
        fmt::format("file stream names index {}, which the manifest's {} files do not contain",
                    index, batch->offers.size())));
  }
  if (batch->stream_opened[index].exchange(true)) {
    co_return failed(
        ShareError::protocol(fmt::format("the sender opened a second stream for file {}", index)));
  }
  const TransferOffer& offer = batch->offers[index];
  TransferProgress initial;
  initial.state = TransferState{TransferState::Kind::Idle, {}};
  initial.transfer_id = batch->transfer_id;
  initial.total_bytes = offer.file_size;
  initial.total_chunks = offer.total_chunks;
  // Each value goes into the batch's table as it is sent.
  auto strand = co_await asio::this_coro::executor;
  ProgressSender progress =
      quic_file_progress_channel(batch->table, index, std::move(initial), std::move(strand));
  auto received =
      co_await quic_receive_file(batch, *send, *recv, index, progress, QuicFinalLinger::Caller);
  if (!received) co_return failed(std::move(received.error()));
  quic_file_progress_whole(progress, offer.file_size, offer.total_chunks);
  co_return QuicFileStreamEnd{tl::expected<void, ShareError>{}, std::move(send), std::move(recv)};
}

}  // namespace orb::share
