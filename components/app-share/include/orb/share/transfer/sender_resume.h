// The sender's judgement of a receiver's resume proposal. The receiver says how many
// bytes of the file it already holds and sends the BLAKE3 hash of those bytes; the
// sender hashes the same count of its own file and resumes only when the hashes are
// equal, else it sends the whole file again. Either way the returned hasher holds
// exactly the bytes before the agreed offset, so the send pipeline goes on feeding
// it and its final value is the whole-file hash: the prefix is never read twice.
//
// A proposal beyond the file's size is the peer's protocol fault and ends the
// session; a file that cannot be read is Io. A local file that has become shorter
// than the proposal is no error: its shorter content is compared, and declined.
//
// The same file keeps the sender's bookkeeping of one file: its resume row, written
// at every confirmation and deleted once the file is complete (a broken or promoted
// session leaves it at the last confirmed count for the reconnect), and its progress
// values. None of these fail: a closed store queue is a warning, a progress channel
// nobody reads drops the value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "orb/proto/blake3.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/transfer_progress.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

struct SenderResume {
  proto::Blake3Hasher hasher;
  // The proposed offset when agreed, else 0.
  std::uint64_t offset = 0;
};

// Hashes on the blocking pool in reads of at most 256 KiB. Logs "resuming transfer"
// (info) or "declining resume — the peer's partial is not this file" (warn).
boost::asio::awaitable<tl::expected<SenderResume, ShareError>> sender_resume_decision(
    boost::asio::thread_pool& blocking, std::filesystem::path path, std::uint64_t file_size,
    std::uint64_t proposed_offset, std::span<const std::uint8_t, 32> prefix_hash);

// The current file's place in a multi-item send, kept by the send task between
// files; a single file passes zeros and is_batch false.
struct SendBatchBase {
  std::uint64_t bytes_before = 0;
  std::uint64_t chunks_before = 0;
  std::uint64_t batch_total_bytes = 0;
  bool is_batch = false;
};

// What the row operations and publishers of one file read; built once the file's
// offer is written. Everything pointed to outlives the context.
struct SendFileContext {
  ResumeKey resume_key;
  rt::Clock::time_point started_at;
  ProgressSender* progress = nullptr;
  const rt::Clock* clock = nullptr;
  std::filesystem::path path;
  const SendBatchBase* batch_base = nullptr;
  // Absent: no row is written or deleted.
  std::optional<ResumeStateStore> resume_store;
  proto::Uuid transfer_id;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
};

// Writes the row with `confirmed` bytes and publishes Transferring with `sent` bytes. A
// file confirmed whole gets no row, only the progress: its sender clears the row next,
// with no wait between, so writing it first would only be undone.
void sender_resume_state_persist(const SendFileContext& context, std::uint64_t confirmed,
                                 std::uint64_t sent);
void sender_resume_state_clear(const SendFileContext& context);

// A data loop's confirmations of one file, written through a ConfirmedHold: at most
// once per interval, the newest held written by `flush`.
class SenderConfirmedPersist {
 public:
  explicit SenderConfirmedPersist(const SendFileContext& context)
      : context_(context), hold_(*context.clock) {}

  void confirmed(std::uint64_t confirmed, std::uint64_t sent);
  void flush(std::uint64_t sent);

 private:
  const SendFileContext& context_;
  ConfirmedHold hold_;
};

// Every file, a batch's too, with the batch's earlier counts.
void sender_progress_waiting_for_accept(const SendFileContext& context);
void sender_progress_transferring(const SendFileContext& context, std::uint64_t bytes);
// Nothing for a batch file: a batch reports its own end.
void sender_progress_verifying(const SendFileContext& context, std::uint64_t confirmed);
// Nothing for a batch file; otherwise Completed and the log line
// "transfer completed successfully".
void sender_transfer_completed(const SendFileContext& context);

}  // namespace orb::share
