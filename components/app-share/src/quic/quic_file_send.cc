/*
 * Sends one file of a batch over its own bidirectional QUIC stream. quic_send_file writes the file
 * index, reads the receiver's resume proposal while a first pipeline already starts on the file,
 * and answers with the offset it will send from. stream_file then alternates, through
 * stream_chunks, between taking confirmations and writing chunks, and closes with the file's hash
 * and the end of the send side. It succeeds only once the confirmed count reaches the file size.
 * The order on the stream is fixed: index, decision, chunks, hash, end.
 */
#include "orb/share/quic/quic_file_send.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

#include "orb/log/log.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/quic/quic_stream_io.h"
#include "orb/share/quic/quic_stream_halves.h"
#include "orb/share/chunk/send_pipeline.h"
#include "orb/share/transfer/sender_resume.h"
#include "orb/share/core/log_targets.h"
#include "wire/wire_bytes.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using proto::TransferState;

// Room for sixteen 8-byte values per read; a longer run of them just takes more reads.
constexpr std::size_t kConfirmationScratch = 128;

ShareError write_failed(proto::IoError error) {
  return ShareError::io(std::move(error));
}

// The receiver's confirmations as they arrive: complete 8-byte values from the front of
// the inbound bytes, in order.
struct Confirmations {
  // Bytes received but not yet decoded. A value can arrive split over two reads, so the same
  // object has to serve both the chunk phase and the final wait.
  std::vector<std::uint8_t> inbound;
  std::array<std::uint8_t, kConfirmationScratch> scratch{};
  // Set by a read of zero bytes. Values already in inbound are still taken before the end counts.
  bool ended = false;

  // With 20 bytes buffered, two calls give a value each, the third gives none, and 4 bytes stay
  // for the next append.
  std::optional<std::uint64_t> take() {
    if (inbound.size() < 8) return std::nullopt;
    const std::uint64_t value = wire::load_le(inbound.data(), 8);
    inbound.erase(inbound.begin(), inbound.begin() + 8);
    return value;
  }
  // Copies from the front of scratch, so it has to run before the next read overwrites it; count
  // is the length that read returned.
  void append(std::size_t count) {
    inbound.insert(inbound.end(), scratch.begin(), scratch.begin() + count);
  }
};

// Takes every confirmation already there without waiting: the values read, then the
// failure that stopped the drain, if one did.
struct Drained {
  std::vector<std::uint64_t> values;
  std::optional<ShareError> failure;
};

// A failure does not discard what came before it: the caller gets both and can record the values
// first.
Drained drain_confirmations(QuicRecvHalf& recv, Confirmations& confirmations) {
  Drained drained;
  for (;;) {
    while (auto value = confirmations.take()) drained.values.push_back(*value);
    // Reached only after the buffered values are out. During the chunk phase an end is a failure
    // whatever those values said, and a trailing piece shorter than 8 bytes is dropped.
    if (confirmations.ended) {
      drained.failure =
          ShareError::connection_lost("the receiver closed the file stream before the file was sent");
      return drained;
    }
    auto polled = recv.try_read(confirmations.scratch);
    if (!polled) {
      drained.failure = ShareError::io(std::move(polled.error()));
      return drained;
    }
    // No bytes at the moment, which is the normal way out; zero bytes, below, means the stream has
    // ended.
    if (!*polled) return drained;
    if (**polled == 0) {
      confirmations.ended = true;
      continue;
    }
    confirmations.append(**polled);
  }
}

TransferProgress file_progress_initial(const QuicSendBatch& batch, const TransferOffer& offer) {
  TransferProgress value;
  value.state = TransferState{TransferState::Kind::Idle, {}};
  value.transfer_id = batch.transfer_id;
  value.total_bytes = offer.file_size;
  value.total_chunks = offer.total_chunks;
  return value;
}

// Mostly references into quic_send_file's frame and the batch. They hold because quic_send_file
// awaits stream_file before its frame goes away.
struct DataPhase {
  const QuicSendBatch& batch;
  const TransferOffer& offer;
  std::uint64_t file_index;
  // Started from the file's start while the receiver's proposal was awaited; none: the
  // data phase starts its own.
  std::optional<SendPipeline> early;
  QuicStreamSendHalf& send;
  QuicStreamRecvHalf& recv;
  // Belongs with start_offset: either both come from the resume decision, or they are a fresh
  // hasher and 0. Replacing one without the other would make the final hash wrong.
  proto::Blake3Hasher hasher;
  std::uint64_t start_offset;
  const SendFileContext& context;
};

// Used for the early and the regular start alike, so the two differ only in offset and hasher.
// offers and sources are parallel, with file_index valid in both.
SendPipelineParams file_pipeline_params(const QuicSendBatch& batch, std::uint64_t file_index,
                                        std::uint64_t start_offset, proto::Blake3Hasher hasher) {
  const TransferOffer& offer = batch.offers[file_index];
  SendPipelineParams params;
  params.path = batch.sources[file_index];
  params.file_size = offer.file_size;
  params.start_chunk = 0;
  params.start_offset = start_offset;
  params.chunk_size = offer.chunk_size;
  params.compression = offer.compression;
  params.depth = batch.pipeline_depth;
  params.hasher = std::move(hasher);
  params.cancel = batch.cancel;
  params.blocking = batch.blocking;
  params.pool = batch.buffers;
  return params;
}

// The pipeline from the file's start, or none when the file cannot be opened now (the
// data phase meets that again and reports it).
asio::awaitable<std::optional<SendPipeline>> start_early(const QuicSendBatch& batch,
                                                         std::uint64_t file_index) {
  auto started =
      co_await send_pipeline_start(file_pipeline_params(batch, file_index, 0, proto::Blake3Hasher{}));
  if (!started) co_return std::nullopt;
  co_return std::move(*started);
}

// Ends a file on cancel and returns the cancelled error even when the cleanup goes well. The reset
// tells the peer that the stream was broken off, where finish would look like a regular end.
asio::awaitable<tl::expected<void, ShareError>> cancel_file(QuicSendHalf& send,
                                                            std::optional<SendPipeline>& pipeline) {
  if (pipeline) (void)co_await send_pipeline_close(*pipeline);
  pipeline.reset();
  send.reset(kQuicResetCancelled);
  co_return tl::unexpected(ShareError::cancelled());
}

// The chunks until the pipeline's end, with the confirmations that have come meanwhile:
// true at the end, false on a cancel seen between chunks.
asio::awaitable<tl::expected<bool, ShareError>> stream_chunks(
    DataPhase& phase, SendPipeline& pipeline, Confirmations& confirmations,
    SenderConfirmedPersist& persist, std::uint64_t& bytes_sent, std::uint64_t& bytes_confirmed) {
  // Only a Zstd stream is framed, with a length before each chunk; otherwise the chunk bytes
  // follow one another bare.
  const bool compressed = phase.offer.compression == Compression::Zstd;
  for (;;) {
    // Looked at once per pass, so a cancel that comes during a write takes effect after that
    // write. The pipeline stays open here; cancel_file closes it.
    if (phase.batch.cancel.is_cancelled()) co_return false;
    Drained drained = drain_confirmations(phase.recv, confirmations);
    // Each value is a running total from the file's start, not an increment: 4096 followed by 8192
    // leaves bytes_confirmed at 8192.
    for (const std::uint64_t value : drained.values) {
      bytes_confirmed = value;
      persist.confirmed(bytes_confirmed, bytes_sent);
    }
    if (drained.failure) {
      (void)co_await send_pipeline_close(pipeline);
      co_return tl::unexpected(std::move(*drained.failure));
    }
    auto next = co_await send_pipeline_next(pipeline);
    if (!next) co_return tl::unexpected(std::move(next.error()));
    if (!*next) co_return true;
    ProcessedChunk chunk = std::move(**next);
    // An empty file's one empty chunk puts nothing on the stream, framed or not.
    if (chunk.plain_len == 0) continue;
    if (compressed) {
      const std::size_t length = chunk.buffer.size();
      // Checked before the prefix is written, so no part of an oversized frame reaches the stream.
      // The largest length that fits is 4294967295.
      if (length > std::numeric_limits<std::uint32_t>::max()) {
        co_return tl::unexpected(ShareError::protocol(fmt::format(
            "a compressed frame of {} bytes does not fit a {}-byte length prefix", length, 4)));
      }
      std::array<std::uint8_t, 4> prefix{};
      // Little-endian: a length of 300 goes out as the bytes 2C 01 00 00.
      wire::store_le(prefix.data(), length, 4);
      if (auto written = co_await write_all(phase.send, prefix); !written) {
        co_return tl::unexpected(write_failed(std::move(written.error())));
      }
    }
    // Shared ownership lets the stream keep the buffer alive without a copy being made here. The
    // span is built first because owner is empty after the move, while the buffer itself stays
    // where it is.
    auto owner = std::make_shared<PooledBuffer>(std::move(chunk.buffer));
    const std::span<const std::uint8_t> bytes(owner->data(), owner->size());
    if (auto written = co_await phase.send.write_owned(std::move(owner), bytes); !written) {
      co_return tl::unexpected(write_failed(std::move(written.error())));
    }
    // Counts file bytes, not stream bytes, to stay comparable with offsets and the file size: a
    // 65536-byte chunk compressed to 20000 adds 65536.
    bytes_sent += chunk.plain_len;
  }
}

asio::awaitable<tl::expected<void, ShareError>> stream_file(DataPhase& phase) {
  const QuicSendBatch& batch = phase.batch;
  const TransferOffer& offer = phase.offer;
  rt::Clock& clock = *batch.clock;

  // An early pipeline is still present only when nothing was proposed. It reads from 0 with its
  // own hasher, which agrees with a start_offset of 0; phase.hasher then goes unused.
  std::optional<SendPipeline> pipeline = std::move(phase.early);
  if (!pipeline) {
    auto started = co_await send_pipeline_start(
        file_pipeline_params(batch, phase.file_index, phase.start_offset, std::move(phase.hasher)));
    if (!started) co_return tl::unexpected(std::move(started.error()));
    pipeline.emplace(std::move(*started));
  }

  // Both counts start at the resume offset, because confirmations are measured from the start of
  // the file.
  std::uint64_t bytes_sent = phase.start_offset;
  std::uint64_t bytes_confirmed = phase.start_offset;
  Confirmations confirmations;
  SenderConfirmedPersist persist(phase.context);
  auto streamed = co_await stream_chunks(phase, *pipeline, confirmations, persist, bytes_sent,
                                         bytes_confirmed);
  // The newest confirmation is written before the hash and on every way out.
  persist.flush(bytes_sent);
  if (!streamed) co_return tl::unexpected(std::move(streamed.error()));
  if (!*streamed) co_return co_await cancel_file(phase.send, pipeline);

  // Catches a cancel that came as the last chunk went out. This is the last look at the token;
  // after it the hash is sent.
  if (batch.cancel.is_cancelled()) co_return co_await cancel_file(phase.send, pipeline);
  // Closing yields the hash, or none if the pipeline had not hashed the whole file. Without a hash
  // the stream must not be finished as if the file were complete.
  const auto digest = co_await send_pipeline_close(*pipeline);
  pipeline.reset();
  if (!digest) {
    co_return tl::unexpected(ShareError::protocol(
        "chunk pipeline ended before it had hashed the whole file — no Done hash"));
  }
  if (auto written = co_await write_all(phase.send, *digest); !written) {
    co_return tl::unexpected(write_failed(std::move(written.error())));
  }
  // Ends only the sending direction; confirmations are still read from the other one below.
  if (auto finished = co_await phase.send.finish(); !finished) {
    co_return tl::unexpected(write_failed(std::move(finished.error())));
  }
  sender_progress_verifying(phase.context, bytes_confirmed);

  // An empty file skips the loop, since 0 < 0 is false, and so does a file whose last confirmation
  // was already drained.
  while (bytes_confirmed < offer.file_size) {
    if (auto value = confirmations.take()) {
      bytes_confirmed = *value;
      sender_resume_state_persist(phase.context, bytes_confirmed, bytes_sent);
      continue;
    }
    // Tested only when no full value is buffered, so a receiver that closes right after its final
    // confirmation still counts as success.
    if (confirmations.ended) {
      co_return tl::unexpected(ShareError::connection_lost(
          "the receiver closed the file stream before confirming the whole file"));
    }
    // The deadline is set anew for each read: the limit bounds the silence between arrivals, not
    // the whole wait.
    auto read = co_await rt::run_until(clock, rt::deadline_after(clock, kQuicFieldReadLimit),
                                       phase.recv.read(confirmations.scratch));
    if (!read) {
      co_return tl::unexpected(
          ShareError::connection_lost("timed out waiting for a transfer checkpoint"));
    }
    if (!*read) co_return tl::unexpected(ShareError::io(std::move(read->error())));
    if (**read == 0) {
      confirmations.ended = true;
    } else {
      confirmations.append(**read);
    }
  }
  // Runs only after full confirmation; the failure returns above do not clear the saved state.
  sender_resume_state_clear(phase.context);
  sender_transfer_completed(phase.context);
  co_return tl::expected<void, ShareError>{};
}

}  // namespace

// The coroutine holds its own share of the batch, which keeps offer, source and clock valid across
// every suspension. file_index must be a valid index into both offers and sources.
asio::awaitable<tl::expected<void, ShareError>> quic_send_file(
    std::uint64_t file_index, std::shared_ptr<const QuicSendBatch> batch) {
  const TransferOffer& offer = batch->offers[file_index];
  const std::filesystem::path& source = batch->sources[file_index];
  rt::Clock& clock = *batch->clock;

  auto opened = co_await batch->connection->open_bidi_stream();
  if (!opened) co_return tl::unexpected(ShareError::connection_lost(opened.error().display()));
  QuicStreamSendHalf send(std::move(opened->send));
  QuicStreamRecvHalf recv(std::move(opened->recv));

  std::array<std::uint8_t, 8> header{};
  wire::store_le(header.data(), file_index, 8);
  if (auto written = co_await write_all(send, header); !written) {
    co_return tl::unexpected(write_failed(std::move(written.error())));
  }

  // The first chunks are read while the receiver proposes: a fresh file (no proposal)
  // that answers soon sends them at once; a resume, or a proposal that came late, reads
  // anew from where the file then stands.
  std::array<std::uint8_t, 40> proposal{};
  // Taken before the join, so the age tested below covers the whole wait for the proposal.
  const rt::Clock::time_point early_at = clock.now();
  auto [early, read] = co_await rt::join(
      start_early(*batch, file_index),
      quic_read_exact_timed(recv, proposal, clock, kQuicFieldReadLimit, "resume proposal"));
  // The join returns both results, so a pipeline may be running even though the read failed; it is
  // closed before leaving.
  if (!read) {
    if (early) (void)co_await send_pipeline_close(*early);
    co_return tl::unexpected(std::move(read.error()));
  }
  // The 40 bytes are an 8-byte little-endian offset and a 32-byte hash of the file up to there. An
  // offset of 0 means no proposal, and the hash is then not looked at.
  const std::uint64_t proposed = wire::load_le(proposal.data(), 8);
  // Any proposal drops the early pipeline, whatever offset the decision then gives, because it
  // started at 0 with a fresh hasher.
  if (early && (proposed != 0 || clock.now() - early_at > kEarlyReadFreshness)) {
    (void)co_await send_pipeline_close(*early);
    early.reset();
  }
  proto::Blake3Hasher hasher;
  std::uint64_t start_offset = 0;
  if (proposed != 0) {
    const std::span<const std::uint8_t, 32> prefix_hash(proposal.data() + 8, 32);
    auto decided = co_await sender_resume_decision(*batch->blocking, source, offer.file_size,
                                                   proposed, prefix_hash);
    if (!decided) co_return tl::unexpected(std::move(decided.error()));
    hasher = std::move(decided->hasher);
    start_offset = decided->offset;
  }
  std::array<std::uint8_t, 8> decision{};
  // Sent on both paths, 0 included, and before the first chunk.
  wire::store_le(decision.data(), start_offset, 8);
  if (auto written = co_await write_all(send, decision); !written) {
    co_return tl::unexpected(write_failed(std::move(written.error())));
  }
  if (start_offset > 0) {
    log::info(kQuicAdapterLogTarget, "resuming a file from the receiver's checkpoint",
              {{"file", offer.file_name},
               {"resume_offset", start_offset},
               {"remaining", offer.file_size - start_offset}});
  }

  // Each value goes into the batch's table as it is sent.
  auto strand = co_await asio::this_coro::executor;
  ProgressSender progress = quic_file_progress_channel(
      batch->table, file_index, file_progress_initial(*batch, offer), std::move(strand));
  SendBatchBase base;
  base.is_batch = true;
  base.batch_total_bytes = offer.file_size;
  // Points at progress and base, both locals of this frame, so it must not be used after this
  // coroutine ends.
  SendFileContext context;
  context.resume_key = offer_display_name(offer);
  context.started_at = batch->started;
  context.progress = &progress;
  context.clock = batch->clock;
  context.path = source;
  context.batch_base = &base;
  context.transfer_id = batch->transfer_id;
  context.total_bytes = offer.file_size;
  context.total_chunks = offer.total_chunks;
  context.chunk_size = offer.chunk_size;
  sender_progress_transferring(context, start_offset);

  // Aggregate initialization: the values must follow the order of DataPhase's members. early and
  // hasher are moved from here on.
  DataPhase phase{*batch,          offer,        file_index, std::move(early), send, recv,
                  std::move(hasher), start_offset, context};
  auto streamed = co_await stream_file(phase);
  if (streamed) quic_file_progress_whole(progress, offer.file_size, offer.total_chunks);
  co_return streamed;
}

}  // namespace orb::share
