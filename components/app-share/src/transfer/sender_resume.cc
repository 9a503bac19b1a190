/*
 * Handles the sending side's resume and progress for one file. sender_resume_decision compares the
 * peer's prefix hash with the local file and settles where sending starts. While chunks are
 * confirmed, SenderConfirmedPersist thins out the calls to sender_resume_state_persist, which
 * queues the offset for storage and publishes progress. The other functions publish the remaining
 * stages through the same context. In a batch, counts of earlier files are added so that progress
 * covers the whole batch, and the per-file verifying and completed stages stay silent.
 */
#include "orb/share/transfer/sender_resume.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "orb/log/log.h"
#include "orb/share/chunk/file_hash.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

using Kind = proto::TransferState::Kind;

// The chunks that `bytes` bytes make up, at most the file's chunks.
std::uint64_t chunks_of(const SendFileContext& context, std::uint64_t bytes) {
  // Guards the division below against a zero chunk size.
  if (context.chunk_size == 0) return 0;
  // A begun chunk counts as a whole one: 2500 bytes in chunks of 1000 give 2 + 1 = 3. Adding the
  // remainder test avoids the overflow that rounding up by adding chunk_size - 1 could cause.
  const std::uint64_t chunks = bytes / context.chunk_size + (bytes % context.chunk_size != 0);
  return std::min(chunks, context.total_chunks);
}

std::uint64_t batch_total_bytes(const SendFileContext& context) {
  return context.batch_base->is_batch ? context.batch_base->batch_total_bytes : context.total_bytes;
}

// In a batch this covers the earlier files and the current one, not the files still to come, so it
// can grow from file to file. The byte total, by contrast, is the batch's own figure.
std::uint64_t batch_total_chunks(const SendFileContext& context) {
  return context.batch_base->is_batch ? context.total_chunks + context.batch_base->chunks_before
                                      : context.total_chunks;
}

// Fills in what the stages have in common; the callers set the byte and chunk counts themselves.
TransferProgress progress_value(const SendFileContext& context, Kind kind) {
  TransferProgress value;
  value.state = proto::TransferState{kind, {}};
  value.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(context.clock->now() -
                                                                       context.started_at);
  value.transfer_id = context.transfer_id;
  return value;
}

std::string transfer_id_text(const SendFileContext& context) {
  return proto::uuid_to_string(context.transfer_id);
}

}  // namespace

boost::asio::awaitable<tl::expected<SenderResume, ShareError>> sender_resume_decision(
    boost::asio::thread_pool& blocking, std::filesystem::path path, std::uint64_t file_size,
    std::uint64_t proposed_offset, std::span<const std::uint8_t, 32> prefix_hash) {
  // Refused before any disk work, as no prefix of this file can be that long.
  if (proposed_offset > file_size) {
    co_return tl::unexpected(ShareError::protocol(
        fmt::format("invalid resume offset {} for a {}-byte file", proposed_offset, file_size)));
  }
  // The peer's hash is copied: the caller's buffer need not outlive the hashing.
  std::array<std::uint8_t, 32> expected{};
  std::copy(prefix_hash.begin(), prefix_hash.end(), expected.begin());

  // The check feeds the first proposed_offset bytes of the local file into resume.hasher.
  SenderResume resume;
  auto hashed =
      co_await partial_file_check(blocking, std::move(path), proposed_offset, resume.hasher);
  if (!hashed) co_return tl::unexpected(hashed.error());

  // On a match the hasher is returned along with the offset. It already holds the prefix, so
  // hashing can go on from there without reading those bytes again.
  if (resume.hasher.finalize() == expected) {
    log::info(kCoreSendLogTarget, "resuming transfer", {{"resume_offset", proposed_offset}});
    resume.offset = proposed_offset;
    co_return resume;
  }
  log::warn(kCoreSendLogTarget, "declining resume — the peer's partial is not this file",
            {{"requested_offset", proposed_offset}});
  // A mismatch is an answer and not an error. The result is a new one, because the hasher used
  // above already contains the prefix and would spoil a hash that starts at byte zero.
  co_return SenderResume{};
}

// Takes counts for the current file alone: confirmed is what the peer has acknowledged, sent is
// what has gone out. Storage trouble is only logged, so it does not stop the transfer.
void sender_resume_state_persist(const SendFileContext& context, std::uint64_t confirmed,
                                 std::uint64_t sent) {
  // A fully confirmed file is not stored, since nothing would be left to resume. Progress below is
  // sent in either case, also without a store.
  if (context.resume_store && confirmed < context.total_bytes) {
    auto queued = resume_state_enqueue_upsert(
        *context.resume_store, context.transfer_id, context.resume_key, confirmed, context.path,
        std::nullopt, context.total_chunks, context.chunk_size);
    if (!queued) {
      log::warn(kCoreSendLogTarget, "failed to persist sender resume state",
                {{"error", queued.error().display()}, {"transfer_id", transfer_id_text(context)}});
    }
  }
  const SendBatchBase& base = *context.batch_base;
  TransferProgress value = progress_value(context, Kind::Transferring);
  // With 1000 bytes in earlier batch files and 300 sent of this one, 1300 is reported; outside a
  // batch it is 300.
  value.bytes_transferred = sent + (base.is_batch ? base.bytes_before : 0);
  value.bytes_confirmed = confirmed + (base.is_batch ? base.bytes_before : 0);
  value.total_bytes = batch_total_bytes(context);
  value.chunks_acked = chunks_of(context, confirmed) + (base.is_batch ? base.chunks_before : 0);
  value.total_chunks = batch_total_chunks(context);
  // The rate comes from the sent bytes, not the confirmed ones.
  const RateAndEta rate =
      transfer_rate_and_eta(value.bytes_transferred, value.total_bytes, value.elapsed);
  value.speed_bps = rate.speed_bps;
  value.remaining = rate.remaining;
  context.progress->send(std::move(value));
}

// When hold_ says not to write yet, both the stored offset and the progress message are skipped
// for this confirmation.
void SenderConfirmedPersist::confirmed(std::uint64_t confirmed, std::uint64_t sent) {
  if (!hold_.write_now(confirmed)) return;
  sender_resume_state_persist(context_, confirmed, sent);
}

// Writes the offset that hold_ still keeps, so that the last confirmation is not lost when no
// further one follows. With nothing held it does nothing.
void SenderConfirmedPersist::flush(std::uint64_t sent) {
  const std::optional<std::uint64_t> held = hold_.take();
  if (!held) return;
  sender_resume_state_persist(context_, *held, sent);
}

void sender_resume_state_clear(const SendFileContext& context) {
  if (!context.resume_store) return;
  // Clears by transfer id and file key, so other files of the same transfer keep their state.
  auto queued = resume_state_enqueue_clear_file(*context.resume_store, context.transfer_id,
                                                context.resume_key.file_key);
  if (!queued) {
    log::warn(kCoreSendLogTarget, "failed to clear sender resume state",
              {{"error", queued.error().display()}, {"transfer_id", transfer_id_text(context)}});
  }
}

// Nothing of this file has been sent yet, so the counts are those of the earlier files.
void sender_progress_waiting_for_accept(const SendFileContext& context) {
  const SendBatchBase& base = *context.batch_base;
  TransferProgress value = progress_value(context, Kind::WaitingForAccept);
  value.bytes_transferred = base.bytes_before;
  value.bytes_confirmed = base.bytes_before;
  value.total_bytes = batch_total_bytes(context);
  value.chunks_acked = base.chunks_before;
  value.total_chunks = batch_total_chunks(context);
  context.progress->send(std::move(value));
}

// Reports one figure as both sent and confirmed, and touches neither the resume store nor the
// rate.
void sender_progress_transferring(const SendFileContext& context, std::uint64_t bytes) {
  const SendBatchBase& base = *context.batch_base;
  TransferProgress value = progress_value(context, Kind::Transferring);
  value.bytes_transferred = base.bytes_before + bytes;
  value.bytes_confirmed = base.bytes_before + bytes;
  value.total_bytes = batch_total_bytes(context);
  value.chunks_acked = base.chunks_before + chunks_of(context, bytes);
  value.total_chunks = batch_total_chunks(context);
  context.progress->send(std::move(value));
}

// All chunks count as acknowledged here, while bytes_confirmed still shows the true figure and may
// lag behind the total.
void sender_progress_verifying(const SendFileContext& context, std::uint64_t confirmed) {
  if (context.batch_base->is_batch) return;
  TransferProgress value = progress_value(context, Kind::Verifying);
  value.bytes_transferred = context.total_bytes;
  value.bytes_confirmed = confirmed;
  value.total_bytes = context.total_bytes;
  value.chunks_acked = context.total_chunks;
  value.total_chunks = context.total_chunks;
  context.progress->send(std::move(value));
}

// A batch returns early, as the end of one file is not the end of the batch; this skips the log
// line too.
void sender_transfer_completed(const SendFileContext& context) {
  if (context.batch_base->is_batch) return;
  TransferProgress value = progress_value(context, Kind::Completed);
  value.bytes_transferred = context.total_bytes;
  value.bytes_confirmed = context.total_bytes;
  value.total_bytes = context.total_bytes;
  value.chunks_acked = context.total_chunks;
  value.total_chunks = context.total_chunks;
  const RateAndEta rate =
      transfer_rate_and_eta(context.total_bytes, context.total_bytes, value.elapsed);
  value.speed_bps = rate.speed_bps;
  value.remaining = rate.remaining;
  // Worked out before the value is moved into the channel.
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(value.elapsed).count());
  context.progress->send(std::move(value));
  log::info(kCoreSendLogTarget, "transfer completed successfully",
            {{"transfer_id", transfer_id_text(context)}, {"elapsed_ms", elapsed_ms}});
}

}  // namespace orb::share
