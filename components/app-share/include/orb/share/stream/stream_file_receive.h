// Receiving one accepted file over a byte stream: the frames around the received-file
// sequence (transfer/incoming_file), which decides every rule about the file itself and is
// the same for the QUIC engine. The offer's chunk arithmetic is checked before anything
// is written; then the file's checkpoint row, if one was found
// and was written under the identity key proven on this connection, is tried for a
// resume (Resume with the partial's prefix hash, answered by ResumeAck), else the offer
// is answered with Accept. A reader loop takes each frame's payload straight into a pool
// buffer and hands Chunk frames to the receive pipeline; a writer loop takes the opened
// chunks back in file order and hashes and writes each one as one blocking job, and once
// per confirmation interval A writes an Ack, the checkpoint row and a progress value.
// After Done the whole-file hash is checked; only then is the partial placed under its
// final name and the last bytes confirmed.
//
// What a hostile sender cannot do: make any chunk open to more or fewer bytes than its
// place in the file, send a chunk past the offered count (refused before the pipeline),
// make a write pass file_size, or get an interval Ack that covers the whole file before
// the hash matched. A row written under another proven key is never used.
//
// Rows after each ending: cancelled by either side, an unexpected message or a hash
// mismatch delete the row and the partial; a stall, a lost connection, an I/O or a
// pipeline failure keep both as of the last Ack; a failure before the data phase leaves
// them untouched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/chunk/chunk_open.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/core/share_error.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/transfer/incoming_file.h"
#include "orb/share/transfer/incoming_offer.h"
#include "orb/share/transfer/receive_checkpoints.h"
#include "orb/share/wire/payload_records.h"

namespace orb::share {

// One frame read during the data phase, and the wait for ResumeAck.
inline constexpr std::chrono::seconds kReceiveStallLimit{60};
inline constexpr std::chrono::seconds kResumeAckWait{60};

// How long a receiver that cancelled keeps reading what its sender still sends, so the
// sender reads the Cancel frame before the connection closes.
inline constexpr std::chrono::seconds kCancelDrainLimit{2};

// Reads and drops what the peer still sends until it closes its side or the link fails,
// for `limit` at most. A receiver that ends a transfer (a cancel, a refusal) while its
// sender still streams calls it after its last frame: closing with bytes unread resets
// the connection, and a sender seeing the reset before that frame takes it for a broken
// link and offers the transfer again.
boost::asio::awaitable<void> receive_drain_until_closed(PeerStream& stream, rt::Clock& clock,
                                                        std::chrono::seconds limit);

// One file of an accepted transfer.
struct ReceiveFileArgs {
  // The row the session found; used only when it fits this file and its proven key
  // equals the connection's.
  std::optional<ResumeCheckpoint> resume_row;
  TransferOffer offer;
  std::filesystem::path save_dir;
  ResumeStateStore store;
  ProgressSender* progress = nullptr;
  // The transfer's counters (its start, the files already done, whether a batch).
  ReceiveCounters* counters = nullptr;
  rt::CancelToken cancel;
  proto::Uuid transfer_id;
  // The offer's position on the connection (0 for the first), which the chunks are
  // sealed under.
  std::uint32_t file_index = 0;
  const SessionCrypto* crypto = nullptr;
  // The session has a thread of its own: each fresh partial is opened on it; placing
  // stays on the pool.
  bool own_thread = false;
};

// The offer's chunk arithmetic: Protocol "offer has zero chunk_size", "offer chunk_size
// of {} exceeds the {}-byte frame limit", "offer total_chunks {} disagrees with
// file_size/chunk_size (expected {})".
tl::expected<void, ShareError> receive_offer_check(const TransferOffer& offer);

// Receives the file whose Offer the session has just read; the stream is otherwise idle
// and stays usable for the next Offer of a batch on success.
boost::asio::awaitable<tl::expected<void, ShareError>> receiver_receive_file(
    PeerStream& stream, const ReceiveSettings& settings, const ReceiveContext& context,
    ReceiveFileArgs args);

}  // namespace orb::share
