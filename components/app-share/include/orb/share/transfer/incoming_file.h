// One received file, the sequence both transports follow. Each engine reads the sender's
// bytes and answers it in its own framing; everything else happens here, once: the
// file's folder and partial opened below the save folder, a checkpoint dropped when
// another key wrote it or its partial lies outside this file's folder (the sender must
// neither resume into nor learn the prefix of a partial that is not its own), the rest
// probed for a resume, every chunk the reader hands over hashed and appended, the
// checkpoint row and a progress value written after each confirmation, the whole-file
// hash checked, the verified partial placed under a free name, and a poisoned file's row
// and partial cleared. A fix to these rules lands here for every engine.
//
// Everything that touches the disk runs on the blocking pool. A job can outlive the
// receive that queued it (the data phase ended by the other loop's failure), so the
// file's partial and hasher live in a shared IncomingFile that the jobs hold too.
// Failures are values: Io of the system's error for the disk, the background task's Io
// when a job never ran, Protocol when a chunk would run past the offered size, and a
// hash mismatch, which drops the row and the partial so the next attempt starts afresh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/proto/blake3.h"
#include "orb/rt/clock.h"
#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/core/peer_key.h"
#include "orb/share/core/share_error.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/transfer/incoming_offer.h"
#include "orb/share/transfer/partial_writers.h"
#include "orb/share/transfer/receive_checkpoints.h"
#include "orb/share/transfer/received_file.h"
#include "orb/share/wire/payload_records.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// min(max(file_size / 8, 65536), ceiling).
std::uint64_t receive_confirmation_interval(std::uint64_t file_size, std::uint64_t ceiling);

// Whether two paths name the same place once both are normalised as text (no link is
// followed, nothing on disk is looked at).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The file being received. The partial is open once the resume decision was made (never
// for a finished batch file found in place, which `placed` names); the hasher holds every
// byte of the file up to what was written.
struct IncomingFile {
  ReceiveTarget target;
  std::optional<PartialFile> partial;
  proto::Blake3Hasher hasher;
  std::optional<std::filesystem::path> placed;
  // This receive's entry among the partials' holders, for as long as the partial is open.
  std::shared_ptr<void> holding;
};

// How a receive may take its partial over from a stale receive of the same proven key
// (partial_writers.h): it ends that receive, waits up to kPartialTakeoverWait for the
// lock, and notes itself as the holder with `end_this`, which ends it in turn.
inline constexpr std::chrono::seconds kPartialTakeoverWait{10};
// The ConnectionLost text of a receive whose partial was taken over.
inline constexpr std::string_view kPartialTakenOverText =
    "a newer connection of the same sender took the transfer over";
struct PartialTakeover {
  PartialWriters* writers = nullptr;
  PeerKey key{};
  std::function<void()> end_this;
  rt::Clock* clock = nullptr;
};

// The file's folder below `save_dir`, its partial named after the sender and the key
// proven on this connection, so no other key's partial is ever touched.
boost::asio::awaitable<tl::expected<std::shared_ptr<IncomingFile>, ShareError>> incoming_file_open(
    boost::asio::thread_pool& blocking, const std::filesystem::path& save_dir, const ResumeKey& key,
    const PeerKey& proven_key);

// The most bytes of a run that a receive hashes and writes on its own thread rather than
// in a blocking job.
inline constexpr std::uint64_t kIncomingOnCallerLimit = 65536;

// A file with no checkpoint to resume from: its folder and its partial from the first
// byte, opened in one blocking job, as incoming_file_open and then incoming_file_start
// with offset 0 would. A partial a stale receive still holds is opened again through
// incoming_file_open_partial, which may take it over. `here`: the open runs on the
// caller's own thread instead (a receive with a thread to itself: the trip to the pool
// and back costs more than the open).
boost::asio::awaitable<tl::expected<std::shared_ptr<IncomingFile>, ShareError>>
incoming_file_open_fresh(boost::asio::thread_pool& blocking, const std::filesystem::path& save_dir,
                         const ResumeKey& key, const PeerKey& proven_key,
                         const PartialTakeover* takeover = nullptr, bool here = false);

// A resume the receiver can propose: the checkpoint's prefix (its length and hash, with
// the file's hasher then holding it) and where a finished batch file already lies.
struct IncomingResume {
  std::uint64_t prefix_len = 0;
  proto::Blake3Digest prefix_hash{};
  // The partial or placed file the checkpoint names, and the transfer id it is under.
  std::filesystem::path row_path;
  proto::Uuid row_transfer_id{};
  std::optional<std::filesystem::path> placed;
};

// The checkpoint `row` tried for a resume of `file`: dropped, with its log line under
// `log_target`, when a key other than `proven_key` (the connection's) wrote it
// ("ignoring a checkpoint written under another identity — receiving fresh": another key
// claiming the same sender id must neither resume into nor learn the prefix of this
// partial) or when it does not fit the offer or its partial is outside the file's folder
// ("ignoring a checkpoint whose partial is outside this transfer's save directory"); the
// rest is probed (incoming_file_probe). None: receive fresh, the hasher reset.
boost::asio::awaitable<std::optional<IncomingResume>> incoming_file_find_resume(
    boost::asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file,
    std::optional<ResumeCheckpoint> row, const FileReceiveContext& file_context,
    const PeerKey& proven_key, bool align_to_chunks, std::string_view log_target);

// The sender took the resume: the data continues after the prefix, into the partial or,
// for a file already placed, nowhere. The offset the data starts at.
std::uint64_t incoming_file_resume_taken(IncomingFile& file, const IncomingResume& resume);

// The sender declined the resume (or none was proposed): the file is received from its
// first byte.
void incoming_file_resume_declined(IncomingFile& file);

// Opens the partial at `start_offset` unless the file is already placed.
boost::asio::awaitable<tl::expected<void, ShareError>> incoming_file_start(
    boost::asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file,
    std::uint64_t start_offset, const PartialTakeover* takeover = nullptr);

// Probes the prefix `row` names for a resume (receive_resume_from_partial); a probe that
// finds no resume, or never ran, leaves the hasher reset for a fresh receive.
boost::asio::awaitable<ResumeProbe> incoming_file_probe(boost::asio::thread_pool& blocking,
                                                        std::shared_ptr<IncomingFile> file,
                                                        ResumeCheckpoint row, TransferOffer offer,
                                                        bool align_to_chunks);

// Opens the partial for writing at `start_offset` (receive_open_partial); with a
// takeover, a partial held by a stale receive of the same key is taken over (INFO "ended
// a stale receive of the same sender to resume its partial").
boost::asio::awaitable<tl::expected<void, ShareError>> incoming_file_open_partial(
    boost::asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file,
    std::uint64_t start_offset, const PartialTakeover* takeover = nullptr);

// One chunk from the reader, hashed and appended after the `written` bytes already in the
// partial; its buffer goes back to the pool once written. An empty chunk writes nothing.
// Protocol "chunk data runs past the offered file size" when it would pass `file_size`.
boost::asio::awaitable<tl::expected<void, ShareError>> incoming_file_append(
    boost::asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file, PooledBuffer chunk,
    std::uint64_t file_size, std::uint64_t written);

// How a run of chunks is hashed and written on the blocking pool.
enum class AppendJobs {
  // A large run is hashed and written by two jobs side by side: the one file in flight
  // gets it done in half the time.
  SplitLarge,
  // Always one job: several files are in flight, their jobs keep the pool busy, and
  // one trip per run costs fewer wake-ups than two.
  One,
  // No job: the run is written and hashed on the caller's thread, whatever its size.
  Here,
};

// Several chunks in file order, as incoming_file_append gives one, in one blocking job
// (two side by side for a large run, with AppendJobs::SplitLarge; none with Here).
boost::asio::awaitable<tl::expected<void, ShareError>> incoming_file_append_run(
    boost::asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file,
    std::vector<PooledBuffer> run, std::uint64_t file_size, std::uint64_t written,
    AppendJobs jobs = AppendJobs::SplitLarge);

// After the sender was told that `bytes_written` bytes arrived: the checkpoint row at
// that offset and a Transferring progress value with the rate so far. Fails when the
// checkpoint queue is gone.
tl::expected<void, ShareError> incoming_file_confirmed(const IncomingFile& file,
                                                       const FileReceiveContext& file_context,
                                                       const ReceiveCounters& counters,
                                                       std::uint64_t bytes_written,
                                                       const rt::Clock& clock);

// A data loop's incoming_file_confirmed calls through a ConfirmedHold: at once when it
// lets `bytes_written` through, else as the newest held, which `flush` writes when the
// loop ends. Everything referred to outlives it.
class IncomingConfirmations {
 public:
  IncomingConfirmations(const IncomingFile& file, const FileReceiveContext& file_context,
                        const ReceiveCounters& counters, const rt::Clock& clock,
                        std::chrono::milliseconds interval = kConfirmedWriteInterval)
      : file_(file), file_context_(file_context), counters_(counters), clock_(clock),
        hold_(clock, interval) {}

  tl::expected<void, ShareError> confirmed(std::uint64_t bytes_written);
  tl::expected<void, ShareError> flush();

 private:
  const IncomingFile& file_;
  const FileReceiveContext& file_context_;
  const ReceiveCounters& counters_;
  const rt::Clock& clock_;
  ConfirmedHold hold_;
};

// Runs a data loop that confirms through `confirmations`, then writes the newest
// confirmation held: after the loop's result, and also when the loop is cancelled, so
// a stop leaves the row at the newest.
template <class T>
boost::asio::awaitable<tl::expected<T, ShareError>> incoming_confirmed_to_end(
    IncomingConfirmations& confirmations, boost::asio::awaitable<tl::expected<T, ShareError>> loop) {
  std::optional<tl::expected<T, ShareError>> written;
  try {
    auto result = co_await std::move(loop);
    written.emplace(std::move(result));
  } catch (...) {
    (void)confirmations.flush();
    throw;
  }
  auto confirmed = confirmations.flush();
  if (*written && !confirmed) co_return tl::unexpected(std::move(confirmed.error()));
  co_return std::move(*written);
}

// The whole file's hash against the sender's. A mismatch drops the row and the partial,
// and with a failure store in the context records it and publishes Failed
// (resume_state_clear_poisoned); it is returned as HashMismatch.
boost::asio::awaitable<tl::expected<void, ShareError>> incoming_file_verify(
    IncomingFile& file, std::span<const std::uint8_t, 32> announced,
    const FileReceiveContext& file_context, const ReceiveCounters& counters,
    std::uint64_t bytes_written, const ReceiveContext& context);

// The verified partial placed under a free name (receive_place_verified): the placed path.
// Always on the pool: placing syncs the file's data, which on a disk is a wait that must
// not hold a thread other connections share.
boost::asio::awaitable<tl::expected<std::filesystem::path, ShareError>> incoming_file_place(
    boost::asio::thread_pool& blocking, std::shared_ptr<IncomingFile> file);

// After the data ended: verified (incoming_file_verify), then placed (incoming_file_place)
// unless it already was. Where the file now lies.
boost::asio::awaitable<tl::expected<std::filesystem::path, ShareError>> incoming_file_finish(
    std::shared_ptr<IncomingFile> file, std::span<const std::uint8_t, 32> announced,
    const FileReceiveContext& file_context, const ReceiveCounters& counters,
    std::uint64_t bytes_written, const ReceiveContext& context);

// A file that must not be resumed (cancelled, or ended by a message that breaks the
// exchange): its row and its partial go.
void incoming_file_discard(const IncomingFile& file, const FileReceiveContext& file_context);

}  // namespace orb::share
