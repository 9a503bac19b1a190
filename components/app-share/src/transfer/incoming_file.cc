/*
 * Carries one received file from opening its target to placing the finished result. A receive
 * either opens a fresh partial, or looks for a checkpoint to resume and then starts at the offset
 * found. Chunks are appended in order to both the partial and the running hash, and confirmations
 * store a checkpoint and publish progress along the way. At the end the hash is compared with the
 * announced one, and only a match lets the file be placed. The steps share one IncomingFile, whose
 * pointer the pool jobs hold so that it outlives them.
 */
#include "orb/share/transfer/incoming_file.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/blocking_outcome.h"
#include "orb/log/log.h"
#include "orb/rt/blocking.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/chunk/file_hash.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// From this many bytes on, a run's hashing and writing run side by side.
constexpr std::uint64_t kSplitRunBytes = 524288;

}  // namespace

std::uint64_t receive_confirmation_interval(std::uint64_t file_size, std::uint64_t ceiling) {
  // An eighth of the file, but at least 65536 bytes and at most the ceiling, which is applied last
  // and so wins. A 100000-byte file gives 12500, raised to 65536; a file of 8388608 bytes gives
  // 1048576 if the ceiling allows it.
  return std::min(std::max<std::uint64_t>(file_size / 8, 65536), ceiling);
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Compares the text of the paths alone: "a/./b" equals "a/b", but the disk is not consulted and
  // symbolic links are not followed.
  return a.lexically_normal() == b.lexically_normal();
}

namespace {

// The partial in the file's hands, with this receive noted as its holder.
void partial_opened(IncomingFile& file, PartialFile partial, const PartialTakeover* takeover) {
  file.partial.emplace(std::move(partial));
  if (takeover) {
    file.holding =
        takeover->writers->hold(file.target.partial_path(), takeover->key, takeover->end_this);
  }
}

}  // namespace

// Opens the target but no partial, so that a resume can be looked for first; incoming_file_start
// opens the partial later.
asio::awaitable<tl::expected<std::shared_ptr<IncomingFile>, ShareError>> incoming_file_open(
    asio::thread_pool& blocking, const fs::path& save_dir, const ResumeKey& key,
    const PeerKey& proven_key) {
  const proto::Uuid owner = receive_partial_owner(key.sender_device_id, proven_key);
  // The job runs on a pool thread and takes copies, so it does not depend on the caller's
  // references.
  auto open_job = [save_dir, key, owner] {
    return receive_target_open(save_dir, owner, key.file_size, key.file_key);
  };
  auto opened = co_await rt::run_blocking(blocking, std::move(open_job), blocking_failed_from);
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  co_return std::make_shared<IncomingFile>(
      IncomingFile{std::move(*opened), std::nullopt, {}, std::nullopt, nullptr});
}

// Opens target and partial in one job, saving a second trip to the pool. With here set, the job
// runs on the calling thread and blocks it for that time.
asio::awaitable<tl::expected<std::shared_ptr<IncomingFile>, ShareError>> incoming_file_open_fresh(
    asio::thread_pool& blocking, const fs::path& save_dir, const ResumeKey& key,
    const PeerKey& proven_key, const PartialTakeover* takeover, bool here) {
  // The partial keeps its own result, so a busy partial does not throw away the target that was
  // opened with it.
  struct Opened {
    ReceiveTarget target;
    tl::expected<PartialFile, ShareError> partial;
  };
  const proto::Uuid owner = receive_partial_owner(key.sender_device_id, proven_key);
  auto open_job = [save_dir, key, owner]() -> tl::expected<Opened, ShareError> {
    auto target = receive_target_open(save_dir, owner, key.file_size, key.file_key);
    if (!target) return tl::make_unexpected(std::move(target.error()));
    auto partial = receive_open_partial(*target, 0);
    return Opened{std::move(*target), std::move(partial)};
  };
  // A placeholder that one of the two branches below overwrites.
  tl::expected<Opened, ShareError> opened = tl::unexpected(ShareError::cancelled());
  if (here) {
    opened = open_job();
  } else {
    opened = co_await rt::run_blocking(blocking, std::move(open_job), blocking_failed_from);
  }
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  auto file = std::make_shared<IncomingFile>(
      IncomingFile{std::move(opened->target), std::nullopt, {}, std::nullopt, nullptr});
  if (!opened->partial) {
    // Only a busy partial is worth another try, and only if the caller supplied the means to end
    // its holder; other errors go straight back.
    if (!(takeover && receive_partial_busy(opened->partial.error()))) {
      co_return tl::unexpected(std::move(opened->partial.error()));
    }
    // Starts over with a normal open, which can end the other holder and wait for the partial to
    // come free.
    auto taken = co_await incoming_file_open_partial(blocking, file, 0, takeover);
    if (!taken) co_return tl::unexpected(std::move(taken.error()));
    co_return file;
  }
  partial_opened(*file, std::move(*opened->partial), takeover);
  co_return file;
}

// Looks for a usable prefix, going from cheap to costly: first the row's identity, then its fit
// with the offer and folder, and last the probe on the pool. An empty result means the file is
// received from the start. After a hit the caller reports its choice through
// incoming_file_resume_taken or incoming_file_resume_declined.
asio::awaitable<std::optional<IncomingResume>> incoming_file_find_resume(
    asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file,
    std::optional<ResumeCheckpoint> row, const FileReceiveContext& file_context,
    const PeerKey& proven_key, bool align_to_chunks, std::string_view log_target) {
  if (!row) co_return std::nullopt;
  const TransferOffer& offer = file_context.offer;
  if (!resume_checkpoint_proven_by(*row, proven_key)) {
    log::info(log_target, "ignoring a checkpoint written under another identity — receiving fresh",
              {{"file", offer.file_name},
               {"transfer_id", proto::uuid_to_string(file_context.transfer_id)}});
    co_return std::nullopt;
  }
  if (!(receive_checkpoint_fits(*row, offer) &&
        same_path(row->file_path.parent_path(), file->target.folder_path))) {
    log::info(log_target,
              "ignoring a checkpoint whose partial is outside this transfer's save directory",
              {{"file", offer.file_name},
               {"partial", row->file_path.string()},
               {"destination", file->target.partial_path().string()}});
    co_return std::nullopt;
  }
  const ResumeProbe probe =
      co_await incoming_file_probe(blocking, file, *row, offer, align_to_chunks);
  if (!probe.resume) co_return std::nullopt;
  IncomingResume resume;
  resume.prefix_len = probe.prefix_len;
  resume.row_transfer_id = row->transfer_id;
  resume.prefix_hash = probe.prefix_hash;
  resume.row_path = row->file_path;
  // A row naming another file than this one's partial names the finished file of a batch.
  if (!same_path(row->file_path, file->target.partial_path())) resume.placed = row->file_path;
  co_return resume;
}

// Returns the offset at which receiving goes on, which is also the start_offset for
// incoming_file_start.
std::uint64_t incoming_file_resume_taken(IncomingFile& file, const IncomingResume& resume) {
  file.placed = resume.placed;
  return resume.prefix_len;
}

void incoming_file_resume_declined(IncomingFile& file) {
  // The probe may have fed the prefix to the hasher. Starting from zero without this reset would
  // hash those bytes twice, and the final comparison would fail.
  file.hasher.reset();
  file.placed.reset();
}

asio::awaitable<tl::expected<void, ShareError>> incoming_file_start(
    asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file, std::uint64_t start_offset,
    const PartialTakeover* takeover) {
  // A file already in its final place needs no partial, so file->partial stays empty on this path.
  if (file->placed) co_return tl::expected<void, ShareError>{};
  co_return co_await incoming_file_open_partial(blocking, std::move(file), start_offset, takeover);
}

asio::awaitable<ResumeProbe> incoming_file_probe(asio::thread_pool& blocking,
                                                 std::shared_ptr<IncomingFile> file,
                                                 ResumeCheckpoint row, TransferOffer offer,
                                                 bool align_to_chunks) {
  // The job shares ownership of file, because it works on file->hasher from a pool thread.
  auto probe_job = [file, checkpoint = std::move(row), offer = std::move(offer),
                    align_to_chunks]() {
    return receive_resume_from_partial(checkpoint, file->hasher, offer, align_to_chunks,
                                       file->target);
  };
  ResumeProbe probe;
  auto probed = co_await rt::run_blocking(blocking, std::move(probe_job));
  // If the job could not run, the default probe stands and no error reaches the caller.
  if (probed) probe = *probed;
  // Without a resume the hasher may hold part of a rejected prefix, so it goes back to its
  // starting state.
  if (!probe.resume) file->hasher.reset();
  co_return probe;
}

asio::awaitable<tl::expected<void, ShareError>> incoming_file_open_partial(
    asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file, std::uint64_t start_offset,
    const PartialTakeover* takeover) {
  // Wrapped in a lambda because the takeover below may have to open several times, with a new job
  // for each attempt.
  auto open = [&blocking, file, start_offset]() {
    auto partial_job = [file, start_offset] {
      return receive_open_partial(file->target, start_offset);
    };
    return rt::run_blocking(blocking, std::move(partial_job), blocking_failed_from);
  };
  auto partial = co_await open();
  const fs::path path = file->target.partial_path();
  // The order matters: end_holder acts on another receive, so it is reached only after the open
  // failed as busy and a takeover was supplied.
  if (!partial && takeover && receive_partial_busy(partial.error()) &&
      takeover->writers->end_holder(path, takeover->key)) {
    log::info(kCoreReceiveLogTarget,
              "ended a stale receive of the same sender to resume its partial",
              {{"path", path.string()}});
    // The stale receive lets go of the lock once its last write has ended.
    rt::Clock& clock = *takeover->clock;
    const auto deadline = clock.now() + kPartialTakeoverWait;
    partial = co_await open();
    // Tries again about every 20 ms until the open succeeds, fails for another reason or reaches
    // the deadline. The last busy error is then what the caller gets.
    while (!partial && receive_partial_busy(partial.error()) && clock.now() < deadline) {
      co_await clock.sleep_for(std::chrono::milliseconds(20));
      partial = co_await open();
    }
  }
  if (!partial) co_return tl::unexpected(std::move(partial.error()));
  // The holder is noted only after a successful open, so a failed attempt never registers this
  // receive for the partial.
  partial_opened(*file, std::move(*partial), takeover);
  co_return tl::expected<void, ShareError>{};
}

asio::awaitable<tl::expected<void, ShareError>> incoming_file_append(
    asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file, PooledBuffer chunk,
    std::uint64_t file_size, std::uint64_t written) {
  std::vector<PooledBuffer> run;
  run.push_back(std::move(chunk));
  co_return co_await incoming_file_append_run(blocking, std::move(file), std::move(run), file_size,
                                              written);
}

// Adds a run of chunks to the partial and the hash. file->partial must be open, and one call must
// finish before the next begins, since both depend on byte order. After an error the two may have
// taken different amounts, so appending must not go on with the same state.
asio::awaitable<tl::expected<void, ShareError>> incoming_file_append_run(
    asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file, std::vector<PooledBuffer> run,
    std::uint64_t file_size, std::uint64_t written, AppendJobs jobs) {
  // The readers already give each chunk no more than its share of the file; this keeps
  // the bound even if that ever changed.
  std::uint64_t size = 0;
  for (const PooledBuffer& chunk : run)
    size += chunk.size();
  // Comparing with the remaining room avoids a sum that could overflow: with 90 of 100 bytes
  // written, a run of 10 fits and one of 11 is refused. written must not exceed file_size, because
  // the subtraction is unsigned.
  if (size > file_size - written) {
    co_return tl::unexpected(ShareError::protocol("chunk data runs past the offered file size"));
  }
  // An empty run succeeds without starting a job.
  if (size == 0) co_return tl::expected<void, ShareError>{};
  if (size < kSplitRunBytes || jobs != AppendJobs::SplitLarge) {
    // One job for the whole run: each trip to the blocking pool and back costs more
    // than hashing and writing a small run. Each chunk is written before it is hashed,
    // so its bytes are in the file a hash's time sooner.
    auto job = [file = std::move(file),
                run = std::move(run)]() mutable -> tl::expected<void, ShareError> {
      for (PooledBuffer& chunk : run) {
        const std::span<const std::uint8_t> bytes(chunk.data(), chunk.size());
        auto appended = file->partial->write(bytes);
        if (!appended) return appended;
        file->hasher.update(bytes);
        // Handed back chunk by chunk, so a buffer need not wait for the rest of the run.
        chunk.release();
      }
      return {};
    };
    // A few kilobytes go to the page cache in less time than the trip would take: a
    // folder of small files would otherwise pay two thread hand-offs per file for them.
    if (size <= kIncomingOnCallerLimit || jobs == AppendJobs::Here) co_return job();
    co_return co_await rt::run_blocking(blocking, std::move(job), blocking_failed_from);
  }
  // A large run is hashed and written side by side, each in a job of its own: the two
  // touch different parts of the file's state and only read the chunks, which go back
  // to the pool once both jobs have let go of them. Either alone takes about as long
  // as the other, so the run takes half the time it would in one job.
  auto shared_run = std::make_shared<std::vector<PooledBuffer>>(std::move(run));
  auto hash_job = [file, shared_run]() -> tl::expected<void, ShareError> {
    for (PooledBuffer& chunk : *shared_run)
      file->hasher.update(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    return {};
  };
  auto write_job = [file, shared_run]() -> tl::expected<void, ShareError> {
    for (PooledBuffer& chunk : *shared_run) {
      auto appended = file->partial->write(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
      if (!appended) return appended;
    }
    return {};
  };
  // Leaves the two jobs as the holders of the run. Kept here, this reference would hold the
  // buffers until the coroutine ended.
  shared_run.reset();
  auto both = co_await rt::try_join(
      rt::run_blocking(blocking, std::move(hash_job), blocking_failed_from),
      rt::run_blocking(blocking, std::move(write_job), blocking_failed_from));
  if (!both) co_return tl::unexpected(std::move(both.error()));
  co_return tl::expected<void, ShareError>{};
}

// Stores the checkpoint first and publishes progress after it. If storing fails, the error is
// returned and no progress is shown for bytes that a resume could not count on.
tl::expected<void, ShareError> incoming_file_confirmed(const IncomingFile& file,
                                                       const FileReceiveContext& file_context,
                                                       const ReceiveCounters& counters,
                                                       std::uint64_t bytes_written,
                                                       const rt::Clock& clock) {
  const TransferOffer& offer = file_context.offer;
  if (auto stored = resume_state_enqueue_upsert(
          *file_context.store, file_context.transfer_id, *file_context.resume_key, bytes_written,
          file.target.partial_path(), file_context.save_dir, offer.total_chunks, offer.chunk_size,
          file_context.peer_key);
      !stored) {
    return tl::unexpected(std::move(stored.error()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - counters.started);
  // In a batch the rate and remaining time cover the whole batch, so the bytes of completed files
  // are added to this file's count below.
  const std::uint64_t total = counters.batch ? counters.batch_total_bytes : offer.file_size;
  const auto rate = transfer_rate_and_eta(counters.completed_bytes + bytes_written, total, elapsed);
  // Raised to at least 1 so that the division below is valid even for a zero chunk_size.
  const std::uint64_t chunk_size = std::max<std::uint32_t>(offer.chunk_size, 1);
  // A started chunk counts as done: 10 bytes in chunks of 4 give 3. The cap keeps the figure
  // within the offered total.
  const std::uint64_t chunks_done =
      std::min(bytes_written / chunk_size + (bytes_written % chunk_size != 0), offer.total_chunks);
  transfer_progress_publish(*file_context.progress, file_context.transfer_id, counters, offer,
                            proto::TransferState{proto::TransferState::Kind::Transferring, {}},
                            bytes_written, chunks_done, rate.speed_bps, rate.remaining, clock);
  return {};
}

tl::expected<void, ShareError> IncomingConfirmations::confirmed(std::uint64_t bytes_written) {
  // When hold_ puts the count off, this succeeds without storing or publishing anything; flush
  // later writes what is still held.
  if (!hold_.write_now(bytes_written)) return {};
  return incoming_file_confirmed(file_, file_context_, counters_, bytes_written, clock_);
}

tl::expected<void, ShareError> IncomingConfirmations::flush() {
  // Takes the held count out, so a second flush without a new confirmation has nothing to write.
  const std::optional<std::uint64_t> held = hold_.take();
  if (!held) return {};
  return incoming_file_confirmed(file_, file_context_, counters_, *held, clock_);
}

asio::awaitable<tl::expected<void, ShareError>> incoming_file_verify(
    IncomingFile& file, std::span<const std::uint8_t, 32> announced,
    const FileReceiveContext& file_context, const ReceiveCounters& counters,
    std::uint64_t bytes_written, const ReceiveContext& context) {
  auto verified = verify_file_hash(file.hasher, announced);
  if (verified) co_return verified;
  // With a failure tracker, the cleanup coroutine receives the mismatch and supplies the error to
  // return. Without one, state and partial are discarded here and the mismatch itself is returned.
  if (context.failures != nullptr) {
    co_return tl::unexpected(co_await resume_state_clear_poisoned(
        std::move(verified.error()), file_context, counters, file.target, bytes_written,
        *context.failures, *context.clock));
  }
  incoming_file_discard(file, file_context);
  co_return verified;
}

// Must follow a successful verification, as incoming_file_finish arranges, and needs an open
// partial.
asio::awaitable<tl::expected<fs::path, ShareError>> incoming_file_place(
    asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file) {
  auto place_job = [file]() -> tl::expected<fs::path, ShareError> {
    // The partial is moved out and the optional emptied before placing, so file->partial is gone
    // even if placing fails and this cannot simply be called again.
    PartialFile partial = std::move(*file->partial);
    file->partial.reset();
    return receive_place_verified(std::move(partial), file->target);
  };
  co_return co_await rt::run_blocking(blocking, std::move(place_job), blocking_failed_from);
}

asio::awaitable<tl::expected<fs::path, ShareError>> incoming_file_finish(
    std::shared_ptr<IncomingFile> file, std::span<const std::uint8_t, 32> announced,
    const FileReceiveContext& file_context, const ReceiveCounters& counters,
    std::uint64_t bytes_written, const ReceiveContext& context) {
  // Verification comes before placing, so bytes with the wrong hash do not reach the final name
  // through this path.
  if (auto verified = co_await incoming_file_verify(*file, announced, file_context, counters,
                                                    bytes_written, context);
      !verified) {
    co_return tl::unexpected(std::move(verified.error()));
  }
  // A file placed earlier has no partial to move; once its hash matches, its existing path is the
  // result.
  if (file->placed) co_return *file->placed;
  co_return co_await incoming_file_place(*context.blocking, std::move(file));
}

// Reports no result of its own, so incoming_file_verify still returns the hash error that led
// here.
void incoming_file_discard(const IncomingFile& file, const FileReceiveContext& file_context) {
  receiver_clear_file_state(file_context);
  receive_remove_partial(file.target);
}

}  // namespace orb::share
