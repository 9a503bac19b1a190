// The receiver's resume building blocks: finding a checkpoint that fits an incoming
// batch, deciding whether a recorded partial can be resumed and from where, and settling
// a file's checkpoint row when the file ends.
//
// A checkpoint row names the partial of its file (".veltrino-....part" beside the
// destination), or, for a finished file of a batch, the placed file itself; a row only
// fits when it names one of those in the folder the file would go to now, so a row can
// never point a resume at another file. The probe never fails: every problem means
// receiving the file afresh, with a warning where something was wrong on disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/proto/blake3.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/transfer/received_file.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {

// What the per-file operations read of the file being received.
struct FileReceiveContext {
  TransferOffer offer;
  std::optional<ResumeStateStore> store;
  ProgressSender* progress = nullptr;
  std::filesystem::path save_dir;
  proto::Uuid transfer_id;
  // None when the file is received without checkpoint rows.
  std::optional<ResumeKey> resume_key;
  // A file of a multi-file batch: its row stays, naming the placed file, once it is done.
  bool keep_row = false;
  // The sender's key proven on this connection, written with every row of the file.
  std::optional<PeerKey> peer_key = std::nullopt;
  // The transfer id of the checkpoint this receive resumed from when it is another's
  // (the sender restarted and sent the file again): that row goes when this one goes.
  std::optional<proto::Uuid> resumed_from = std::nullopt;
};

// Notes that the receive took up the checkpoint of `resume_row_transfer_id`.
void receiver_note_resumed_from(FileReceiveContext& context,
                                const proto::Uuid& resume_row_transfer_id);

// The transfer's figures so far: its start and the files already completed.
struct ReceiveCounters {
  rt::Clock::time_point started{};
  std::uint64_t completed_bytes = 0;
  std::uint64_t completed_chunks = 0;
  bool batch = false;
  std::uint64_t batch_total_bytes = 0;
};

struct ResumeProbe {
  bool resume = false;
  proto::Blake3Digest prefix_hash{};
  std::uint64_t prefix_len = 0;
  bool operator==(const ResumeProbe&) const = default;
};

// The sender id a file's partial is named after: the offer's sender id alone for a file
// received without a proven key, else one derived from it and the proven key, so that a
// peer proving another key under the same claimed sender id gets a partial of its own and
// can neither read nor cut another device's.
proto::Uuid receive_partial_owner(const proto::Uuid& sender_device_id,
                                  const std::optional<PeerKey>& proven);

// Whether `row` can resume `offer` into the save folder the row names: same sender, key
// and size, and it names the file's partial there, or the placed file of a finished
// batch file (whole file confirmed) in the destination's folder.
bool receive_checkpoint_fits(const ResumeCheckpoint& row, const TransferOffer& offer);

struct ReceiveCheckpointMatch {
  std::filesystem::path save_dir;
  // The key proven on the connection that wrote the row; none for a row without one.
  std::optional<PeerKey> peer_key;
  bool operator==(const ReceiveCheckpointMatch&) const = default;
};

// The save folder and writing key of the first file of `offers` whose row (by transfer id
// and file key) fits, whoever wrote it; none when no row fits or the lookups fail.
boost::asio::awaitable<std::optional<ReceiveCheckpointMatch>> receive_find_checkpoint_row(
    std::span<const TransferOffer> offers, ResumeStateStore store, proto::Uuid transfer_id);
// The same, from the transfer's rows as read.
std::optional<ReceiveCheckpointMatch> receive_checkpoint_row_in(
    const CheckpointRowsReply& rows, std::span<const TransferOffer> offers);

// The save folder of the first file of `offers` whose row (by transfer id and file key)
// fits; none when no row fits or the lookups fail. With `proven`, a row written under
// another proven key (or none) does not fit.
boost::asio::awaitable<std::optional<std::filesystem::path>> receive_find_checkpoint(
    std::span<const TransferOffer> offers, ResumeStateStore store, proto::Uuid transfer_id,
    std::optional<PeerKey> proven = std::nullopt);

// The acceptance an offer continues, as read (resume_state_lookup_offer); none, with a
// warning, when the store could not be read, so the user is asked.
std::optional<AcceptedMatch> receive_accepted_as_read(AcceptedReply found,
                                                      const proto::Uuid& transfer_id);

struct IncomingOffer;
// Sets what routing reads of the acceptance found for the offer: the folder when the
// offer names the files accepted, the change flag when its transfer id was accepted for
// others.
void receive_offer_note_accepted(IncomingOffer& incoming, const proto::Uuid& transfer_id,
                                 const std::optional<AcceptedMatch>& accepted);

// Remembers the accept of a transfer; a stopped writer is logged and passed over (a
// re-offer is then asked about again).
void receive_record_accepted(const ResumeStateStore& store, const proto::Uuid& transfer_id,
                             const PeerKey& proven, const OfferedFiles& files,
                             const std::filesystem::path& save_dir);

// Whether a receive that ended on `error` may be taken up by the sender's reconnect: the
// link went (the peer gone, the connection lost or taken over, a move to another path).
// Every other ending is for good, and a re-offer of the transfer is asked about again.
bool receive_failure_keeps_acceptance(const ShareError& error);

// Whether a receive that ended on `error` refuses the transfer, so the sender is told
// why: not a cancel, not a broken link, not data that failed its hash (a fresh send
// may pass).
bool receive_failure_is_refusal(const ShareError& error);

// The offset the receive can start at. With `align_to_chunks` the confirmed bytes are
// rounded down to whole chunks (a whole-file checkpoint keeps the file size). The first
// offset bytes of the file the row names are read through `target` (no link followed)
// into `hasher`, which then holds the prefix and continues into the whole-file hash; on
// any failure it is reset.
ResumeProbe receive_resume_from_partial(const ResumeCheckpoint& row, proto::Blake3Hasher& hasher,
                                        const TransferOffer& offer, bool align_to_chunks,
                                        const ReceiveTarget& target);

// One progress value for the file (batch counters added in a batch).
TransferProgress transfer_progress_value(const proto::Uuid& transfer_id,
                                         const ReceiveCounters& counters,
                                         const TransferOffer& offer, proto::TransferState state,
                                         std::uint64_t bytes, std::uint64_t chunks,
                                         std::uint64_t speed_bps,
                                         std::chrono::nanoseconds remaining,
                                         const rt::Clock& clock,
                                         std::optional<std::filesystem::path> saved_path =
                                             std::nullopt);

// Publishes that value.
void transfer_progress_publish(ProgressSender& progress, const proto::Uuid& transfer_id,
                               const ReceiveCounters& counters, const TransferOffer& offer,
                               proto::TransferState state, std::uint64_t bytes,
                               std::uint64_t chunks, std::uint64_t speed_bps,
                               std::chrono::nanoseconds remaining, const rt::Clock& clock,
                               std::optional<std::filesystem::path> saved_path = std::nullopt);

// After the placed file is on disk: its row settled (kept naming `placed` in a batch,
// deleted otherwise), the counters advanced and, outside a batch, Completed published
// naming `placed`.
// Fails when the checkpoint queue is gone.
tl::expected<void, ShareError> receive_finish_verified(const FileReceiveContext& context,
                                                       ReceiveCounters& counters,
                                                       const std::filesystem::path& placed,
                                                       const rt::Clock& clock);

// Deletes the file's row; a stopped writer is ignored.
void receiver_clear_file_state(const FileReceiveContext& context);

// A cancelled file: Cancelled published, its row deleted and its partial removed.
void receiver_record_cancelled(const FileReceiveContext& context, const ReceiveCounters& counters,
                               const ReceiveTarget& target, std::uint64_t bytes_received,
                               std::uint64_t chunks_received, const rt::Clock& clock);

// A file whose data failed the hash check: the failure recorded for the transfer, its row
// and its partial gone (the next attempt starts from nothing), Failed "hash mismatch"
// published. Gives back `error`.
boost::asio::awaitable<ShareError> resume_state_clear_poisoned(
    ShareError error, const FileReceiveContext& context, const ReceiveCounters& counters,
    const ReceiveTarget& target, std::uint64_t bytes_received, FailureStore& failures,
    const rt::Clock& clock);

}  // namespace orb::share
