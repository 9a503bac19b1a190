/*
 * Decides whether an offered file can continue from a stored checkpoint row, and settles the rows,
 * progress and partial file when a receive ends. Before a transfer, rows are matched to offers by
 * file key and checked against the path they should have; a fitting partial is then hashed again
 * up to its confirmed offset. Afterwards a file is either finished, cancelled or recorded as a
 * hash mismatch, and each outcome updates the rows of this transfer and of the one it resumed
 * from. Store calls named `enqueue` report their own errors, which some callers here log or
 * ignore.
 */
#include "orb/share/transfer/receive_checkpoints.h"

#include <string_view>
#include <unordered_map>

#include "orb/log/log.h"
#include "orb/proto/io_error.h"
#include "orb/share/transfer/incoming_offer.h"
#include "orb/share/transfer/received_path.h"
#include "orb/share/core/share_failure.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

std::uint64_t elapsed_ms(const ReceiveCounters& counters, const rt::Clock& clock) {
  const auto elapsed = clock.now() - counters.started;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A start time later than the clock's now would give a negative value, which the unsigned cast
  // would turn into a huge one.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// Clears the file's row and the one it resumed from.
tl::expected<void, ShareError> clear_file_rows(const FileReceiveContext& context) {
  // Callers must have checked that `resume_key` and `store` are set. A failure to clear the older
  // row is ignored, and the result for this transfer's own row is what the caller gets.
  if (context.resumed_from) {
    (void)resume_state_enqueue_clear_file(*context.store, *context.resumed_from,
                                          context.resume_key->file_key);
  }
  return resume_state_enqueue_clear_file(*context.store, context.transfer_id,
                                         context.resume_key->file_key);
}

}  // namespace

void receiver_note_resumed_from(FileReceiveContext& context,
                                const proto::Uuid& resume_row_transfer_id) {
  // Left unset when the row belongs to this very transfer, so clear_file_rows() does not clear the
  // same row twice.
  if (resume_row_transfer_id != context.transfer_id) context.resumed_from = resume_row_transfer_id;
}

namespace {

// The row of the first offer (in offer order) that fits it, read from the transfer's rows
// by file key; with `proven`, only rows written under that key count.
const ResumeCheckpoint* first_fitting_row(const std::vector<ResumeCheckpoint>& rows,
                                          std::span<const TransferOffer> offers,
                                          const std::optional<PeerKey>& proven) {
  if (rows.empty()) return nullptr;
  // The keys are views into `rows`, which must outlive the map. If two rows share a file key,
  // emplace keeps the first.
  std::unordered_map<std::string_view, const ResumeCheckpoint*> by_file_key;
  by_file_key.reserve(rows.size());
  for (const auto& row : rows)
    by_file_key.emplace(row.file_key, &row);
  for (const auto& offer : offers) {
    const auto found = by_file_key.find(offer_display_name(offer).file_key);
    if (found == by_file_key.end()) continue;
    const ResumeCheckpoint& row = *found->second;
    // A row that fails either check does not end the search; the next offer gets its turn.
    if (proven && !resume_checkpoint_proven_by(row, *proven)) continue;
    if (receive_checkpoint_fits(row, offer)) return &row;
  }
  return nullptr;
}

}  // namespace

// Derives the id that goes into a partial's file name. Without a proven key it is the sender's
// device id. With one, it is the first 16 bytes of a BLAKE3 hash over a fixed prefix, the device
// id and the key, so two peers that give the same device id but prove different keys get different
// partial names. Changing the prefix or the order of the updates would stop existing partials from
// matching their rows.
proto::Uuid receive_partial_owner(const proto::Uuid& sender_device_id,
                                  const std::optional<PeerKey>& proven) {
  if (!proven) return sender_device_id;
  proto::Blake3Hasher hasher;
  hasher.update("veltrino partial owner\n");
  hasher.update(std::span<const std::uint8_t>(sender_device_id.bytes));
  hasher.update(std::span<const std::uint8_t>(*proven));
  const proto::Blake3Digest digest = hasher.finalize();
  proto::Uuid owner;
  std::copy(digest.begin(), digest.begin() + 16, owner.bytes.begin());
  return owner;
}

// Works out where the file should lie from the row's `save_dir` and the offer, and compares the
// recorded path with that. A row without a `save_dir` does not fit, which is why callers may
// dereference it after a match.
bool receive_checkpoint_fits(const ResumeCheckpoint& row, const TransferOffer& offer) {
  const ResumeKey key = offer_display_name(offer);
  if (row.file_size != key.file_size || row.sender_device_id != key.sender_device_id ||
      row.file_key != key.file_key || !row.save_dir) {
    return false;
  }
  const fs::path destination = join_received_path(*row.save_dir, key.file_key);
  const fs::path folder = destination.parent_path();
  // Uses the key stored in the row, since the partial was named under that one.
  const proto::Uuid owner = receive_partial_owner(key.sender_device_id, row.peer_key);
  if (row.file_path == folder / partial_file_name(owner, key.file_size, key.file_key)) {
    return true;
  }
  // A row for a complete file may name something other than a partial, as
  // receive_finish_verified() records the final path. Any file name is accepted here, but it must
  // lie in the expected folder and all bytes must be confirmed.
  return row.bytes_confirmed == row.file_size && row.file_path.parent_path() == folder &&
         row.file_path.has_filename();
}

std::optional<ReceiveCheckpointMatch> receive_checkpoint_row_in(
    const CheckpointRowsReply& rows, std::span<const TransferOffer> offers) {
  if (!rows) return std::nullopt;
  const ResumeCheckpoint* row = first_fitting_row(*rows, offers, std::nullopt);
  if (row == nullptr) return std::nullopt;
  // No proven key was demanded for this match, so the row's own key is returned with the folder
  // for the caller to judge.
  return ReceiveCheckpointMatch{*row->save_dir, row->peer_key};
}

boost::asio::awaitable<std::optional<ReceiveCheckpointMatch>> receive_find_checkpoint_row(
    std::span<const TransferOffer> offers, ResumeStateStore store, proto::Uuid transfer_id) {
  auto rows = co_await resume_state_rows_of_transfer(std::move(store), transfer_id);
  co_return receive_checkpoint_row_in(rows, offers);
}

// Unlike receive_find_checkpoint_row(), this can restrict the match to rows written under
// `proven`. A failed read and the lack of a fitting row both give nullopt.
boost::asio::awaitable<std::optional<fs::path>> receive_find_checkpoint(
    std::span<const TransferOffer> offers, ResumeStateStore store, proto::Uuid transfer_id,
    std::optional<PeerKey> proven) {
  auto rows = co_await resume_state_rows_of_transfer(std::move(store), transfer_id);
  if (!rows) co_return std::nullopt;
  const ResumeCheckpoint* row = first_fitting_row(*rows, offers, proven);
  if (row == nullptr) co_return std::nullopt;
  co_return row->save_dir;
}

// A failed read is logged and then treated as nothing accepted, so receive_offer_note_accepted()
// leaves the offer as it was.
std::optional<AcceptedMatch> receive_accepted_as_read(AcceptedReply found,
                                                      const proto::Uuid& transfer_id) {
  if (!found) {
    log::warn(kCoreReceiveLogTarget, "could not read what was accepted of this transfer",
              {{"transfer_id", proto::uuid_to_string(transfer_id)},
               {"error", found.error().display()}});
    return std::nullopt;
  }
  return std::move(*found);
}

void receive_offer_note_accepted(IncomingOffer& incoming, const proto::Uuid& transfer_id,
                                 const std::optional<AcceptedMatch>& accepted) {
  if (!accepted) return;
  // The earlier folder carries over when the files are the same. `continues_transfer_id` is set
  // when that acceptance was made under another transfer id; with changed files, the flag alone is
  // set and no folder is reused.
  if (accepted->same_files) {
    incoming.accepted_dir = accepted->accepted.save_dir;
    if (accepted->accepted.transfer_id != transfer_id)
      incoming.continues_transfer_id = accepted->accepted.transfer_id;
  } else {
    incoming.accepted_files_changed = true;
  }
}

void receive_record_accepted(const ResumeStateStore& store, const proto::Uuid& transfer_id,
                             const PeerKey& proven, const OfferedFiles& files,
                             const fs::path& save_dir) {
  // A failure here is logged and not returned, so the caller cannot tell that the acceptance was
  // not stored.
  if (auto recorded =
          resume_state_enqueue_accepted(store, AcceptedOffer{transfer_id, proven, files, save_dir});
      !recorded) {
    log::warn(kCoreReceiveLogTarget, "could not remember the accepted transfer",
              {{"transfer_id", proto::uuid_to_string(transfer_id)},
               {"error", recorded.error().display()}});
  }
}

// True for failures after which the same transfer may be taken up again: a lost connection, a
// Promote error, or an I/O error whose kind says the peer has gone. Other I/O errors give false.
bool receive_failure_keeps_acceptance(const ShareError& error) {
  switch (error.kind()) {
    case ShareError::Kind::ConnectionLost:
    case ShareError::Kind::Promote:
      return true;
    case ShareError::Kind::Io:
      return proto::io_error_kind_is_peer_gone(error.io_error().kind());
    default:
      return false;
  }
}

// Whatever remains once cancellation, a hash mismatch and the failures that keep the acceptance
// are set aside. An I/O error that does not mean the peer has gone therefore counts as a refusal.
bool receive_failure_is_refusal(const ShareError& error) {
  return error.kind() != ShareError::Kind::Cancelled &&
         error.kind() != ShareError::Kind::HashMismatch && !receive_failure_keeps_acceptance(error);
}

// Returns an empty probe whenever the file has to be received from the start. On success `hasher`
// has been fed the first `offset` bytes, so hashing can go on from there. The early exits leave it
// untouched, and those after hashing has begun reset it, because leftover input would spoil the
// hash of a fresh receive.
ResumeProbe receive_resume_from_partial(const ResumeCheckpoint& row, proto::Blake3Hasher& hasher,
                                        const TransferOffer& offer, bool align_to_chunks,
                                        const ReceiveTarget& target) {
  if (row.key() != offer_display_name(offer)) return {};
  if (row.bytes_confirmed > offer.file_size) {
    log::warn(kCoreReceiveLogTarget, "checkpoint does not fit this offer — receiving fresh",
              {{"bytes_confirmed", row.bytes_confirmed}, {"file_size", offer.file_size}});
    return {};
  }
  std::uint64_t offset = row.bytes_confirmed;
  // Rounds down to a whole chunk: with chunks of 1000 and 2500 bytes confirmed, the offset becomes
  // 2000. A complete file keeps its full size, as its last chunk may be short; a 2500-byte file
  // stays at 2500. A chunk size of zero skips the division.
  if (align_to_chunks && offset != offer.file_size && offer.chunk_size != 0) {
    offset -= offset % offer.chunk_size;
  }
  if (offset == 0) return {};

  const std::string path = row.file_path.string();
  // Only a file in the folder the destination lies in is read, and only through it.
  const std::string name = row.file_path.filename().string();
  const bool in_target = row.file_path.parent_path() == target.folder_path && !name.empty();
  const auto size = in_target ? receive_file_size(target, name) : std::nullopt;
  // A longer file is fine: bytes past the confirmed offset are not hashed or counted as received.
  // A shorter one cannot supply the prefix.
  if (!size || *size < offset) {
    log::warn(kCoreReceiveLogTarget,
              "recorded partial missing or too short — receiving fresh instead of resuming",
              {{"path", path}});
    return {};
  }
  auto hashed = receive_hash_prefix(target, name, offset, hasher);
  if (!hashed) {
    hasher.reset();
    log::warn(kCoreReceiveLogTarget, "could not read partial — receiving fresh",
              {{"error", hashed.error().display()}, {"path", path}});
    return {};
  }
  // The size was checked before reading, so a short count means the file changed in between.
  if (*hashed < offset) {
    hasher.reset();
    log::warn(kCoreReceiveLogTarget, "partial shrank while being read — receiving fresh",
              {{"path", path}, {"hashed", *hashed}, {"prefix_len", offset}});
    return {};
  }
  return ResumeProbe{true, hasher.finalize(), offset};
}

TransferProgress transfer_progress_value(const proto::Uuid& transfer_id,
                                         const ReceiveCounters& counters,
                                         const TransferOffer& offer, proto::TransferState state,
                                         std::uint64_t bytes, std::uint64_t chunks,
                                         std::uint64_t speed_bps,
                                         std::chrono::nanoseconds remaining,
                                         const rt::Clock& clock,
                                         std::optional<std::filesystem::path> saved_path) {
  TransferProgress value;
  value.state = std::move(state);
  value.elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - counters.started);
  value.remaining = remaining;
  value.transfer_id = transfer_id;
  value.bytes_transferred = bytes;
  value.bytes_confirmed = bytes;
  value.chunks_acked = chunks;
  value.total_bytes = offer.file_size;
  value.total_chunks = offer.total_chunks;
  value.speed_bps = speed_bps;
  // In a batch, the finished files are added to the current one: 300 completed bytes and 50 of
  // this file report 350. `total_bytes` is replaced by the batch total, whereas `total_chunks`
  // covers the finished files and this one, not those still to come.
  if (counters.batch) {
    value.bytes_transferred += counters.completed_bytes;
    value.bytes_confirmed += counters.completed_bytes;
    value.chunks_acked += counters.completed_chunks;
    value.total_chunks += counters.completed_chunks;
    value.total_bytes = counters.batch_total_bytes;
  }
  value.saved_path = std::move(saved_path);
  return value;
}

void transfer_progress_publish(ProgressSender& progress, const proto::Uuid& transfer_id,
                               const ReceiveCounters& counters, const TransferOffer& offer,
                               proto::TransferState state, std::uint64_t bytes,
                               std::uint64_t chunks, std::uint64_t speed_bps,
                               std::chrono::nanoseconds remaining, const rt::Clock& clock,
                               std::optional<std::filesystem::path> saved_path) {
  progress.send(transfer_progress_value(transfer_id, counters, offer, std::move(state), bytes,
                                        chunks, speed_bps, remaining, clock,
                                        std::move(saved_path)));
}

// Settles the store first and the counters after it, so an error returned from here leaves the
// file uncounted and no completion published.
tl::expected<void, ShareError> receive_finish_verified(const FileReceiveContext& context,
                                                       ReceiveCounters& counters,
                                                       const fs::path& placed,
                                                       const rt::Clock& clock) {
  const TransferOffer& offer = context.offer;
  if (context.resume_key && context.store) {
    // Keeping the row rewrites it as fully confirmed at its final path, the form that the last
    // test in receive_checkpoint_fits() accepts. The row of the transfer it resumed from is then
    // cleared, as this one replaces it.
    if (context.keep_row) {
      auto kept = resume_state_enqueue_upsert(
          *context.store, context.transfer_id, *context.resume_key, offer.file_size, placed,
          context.save_dir, offer.total_chunks, offer.chunk_size, context.peer_key);
      if (!kept) return kept;
      if (context.resumed_from) {
        (void)resume_state_enqueue_clear_file(*context.store, *context.resumed_from,
                                              context.resume_key->file_key);
      }
    } else if (auto cleared = clear_file_rows(context); !cleared) {
      return cleared;
    }
  }
  // Raised even outside a batch; transfer_progress_value() ignores these sums when `batch` is
  // false, so the file is not counted twice in the update below.
  counters.completed_bytes += offer.file_size;
  counters.completed_chunks += offer.total_chunks;
  // Within a batch, finishing one file is not the end of the transfer, so no Completed state is
  // sent here.
  if (!counters.batch && context.progress != nullptr) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - counters.started);
    const auto rate = transfer_rate_and_eta(offer.file_size, offer.file_size, elapsed);
    transfer_progress_publish(*context.progress, context.transfer_id, counters, offer,
                              proto::TransferState{proto::TransferState::Kind::Completed, {}},
                              offer.file_size, offer.total_chunks, rate.speed_bps,
                              std::chrono::nanoseconds(0), clock, placed);
    log::info(kCoreReceiveLogTarget, "transfer received and verified successfully",
              {{"transfer_id", proto::uuid_to_string(context.transfer_id)},
               {"elapsed_ms", elapsed_ms(counters, clock)}});
  }
  return {};
}

void receiver_clear_file_state(const FileReceiveContext& context) {
  if (!context.resume_key || !context.store) return;
  (void)clear_file_rows(context);
}

// Publishes the cancelled state with the bytes reached so far, then drops the rows and the partial
// together, so neither is left pointing at something that has gone.
void receiver_record_cancelled(const FileReceiveContext& context, const ReceiveCounters& counters,
                               const ReceiveTarget& target, std::uint64_t bytes_received,
                               std::uint64_t chunks_received, const rt::Clock& clock) {
  if (context.progress != nullptr) {
    transfer_progress_publish(*context.progress, context.transfer_id, counters, context.offer,
                              proto::TransferState{proto::TransferState::Kind::Cancelled, {}},
                              bytes_received, chunks_received, 0, std::chrono::nanoseconds(0),
                              clock);
  }
  receiver_clear_file_state(context);
  receive_remove_partial(target);
}

// Handles a hash mismatch. Rows and partial both have to go, or a later attempt would resume from
// the same bad bytes and fail again. The error is handed back unchanged, so the caller can return
// it directly.
boost::asio::awaitable<ShareError> resume_state_clear_poisoned(
    ShareError error, const FileReceiveContext& context, const ReceiveCounters& counters,
    const ReceiveTarget& target, std::uint64_t bytes_received, FailureStore& failures,
    const rt::Clock& clock) {
  TransferFailureContext failure_context;
  failure_context.bytes_at_failure = bytes_received;
  failure_context.direction = proto::FailureDirection::Receive;
  failure_context.phase = proto::FailurePhase::Transferring;
  // Awaited before anything is cleared, so the failure is recorded while the context still
  // describes it.
  co_await failure_store_record(failures, context.transfer_id,
                                failure_record_from_share_error(error, failure_context),
                                context.offer.sender_device_id);
  if (context.resume_key && context.store) {
    // A failed clear is logged and does not stop the removal of the partial below.
    if (auto cleared = clear_file_rows(context); !cleared) {
      log::warn(kCoreReceiveLogTarget, "failed to clear poisoned resume state",
                {{"error", cleared.error().display()},
                 {"transfer_id", proto::uuid_to_string(context.transfer_id)}});
    }
  }
  receive_remove_partial(target);
  if (context.progress != nullptr) {
    transfer_progress_publish(*context.progress, context.transfer_id, counters, context.offer,
                              proto::TransferState::failed("hash mismatch"), bytes_received, 0, 0,
                              std::chrono::nanoseconds(0), clock);
  }
  co_return error;
}

}  // namespace orb::share
