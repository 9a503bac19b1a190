// The sending half of a byte-stream transfer session (TCP, the radio proxy, a
// WebRTC data channel), run after sender_handshake on the same stream and
// FrameBuffer: it offers one file, waits for the receiver's decision, resumes from
// the receiver's checkpoint when asked and the prefixes agree, streams the sealed
// chunks of the send pipeline while it collects acknowledgements without ever
// waiting for them, sends the whole-file hash and then waits until the receiver has
// confirmed every byte.
//
//   Offer ->  <- Accept | Resume | Reject | Cancel   (Resume: ResumeAck ->)
//   Chunk* -> (Ack <- at any time)   Done ->   <- Ack ... until file_size
//
// Every frame written carries the transfer id; the id of frames read is not
// compared. A Chunk frame is one gather write of its header and the pipeline's
// pooled buffer. Every wait races the transfer's cancel token: frame reads with the
// token looked at first (a Cancel frame is then written, its outcome ignored) and
// frame writes alike, so a receiver that stopped reading cannot hold a cancelled
// sender. A cancel that interrupts a write leaves the stream inside a frame and
// writes nothing more; one seen between frames writes the Cancel frame.
//
// The sender's resume row is written once per acknowledgement, holds
// the last confirmed byte count after any failure and is deleted only on success.
// On success the stream stands at a frame boundary, ready for the next Offer of a
// batch; after a failure its position is unknown and the caller drops the
// connection. Io, ConnectionLost and Promote are the interruptions the send task
// retries on a new connection with the same transfer id.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/crypto/cipher_suite.h"
#include "orb/proto/blake3.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/stream/promotion_signal.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/transfer/sender_resume.h"
#include "orb/share/core/share_error.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/core/transfer_progress.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// Promotion is honoured only while at least this many chunks are unconfirmed;
// with fewer the file finishes on the current path.
inline constexpr std::uint64_t kPromotionMinRemainingChunks = 8;
// How long the courtesy Cancel frame of a cancelled sender may take to be written.
inline constexpr std::chrono::seconds kCancelFrameWriteLimit{2};

// The file and the offer fields that come from the caller.
struct StreamSendFile {
  std::filesystem::path path;
  proto::Uuid sender_device_id;
  std::string sender_name;
  std::optional<std::string> relative_path;
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> manifest;
  std::array<std::uint8_t, 16> send_nonce{};
  // The position of this file's Offer on the handshake's connection: 0 for the
  // first, +1 for each later one, counted alike by the receiver. It goes into every
  // chunk's nonce, so no two files of a session share a (key, nonce).
  std::uint32_t file_index = 0;
};

// Everything the session borrows; all pointers outlive the call.
struct StreamSenderInput {
  proto::Uuid transfer_id;
  StreamSendFile file;
  std::uint32_t chunk_size = 262144;
  // The pipeline's W; 0 counts as 1.
  std::size_t pipeline_depth = 4;
  // The handshake's chosen suite and send key (HandshakeResult::send_key); the key
  // is copied into the sealer only.
  crypto::CipherSuite cipher = crypto::CipherSuite::ChaCha20Poly1305;
  const std::array<std::uint8_t, 32>* send_key = nullptr;
  rt::CancelToken cancel;
  // Present when a faster path may take the transfer over.
  std::optional<PromotionSignal> promotion;
  // For the resume row and the progress values. No store: no row.
  std::optional<ResumeStateStore> resume_store;
  // Null: nothing is published.
  ProgressSender* progress = nullptr;
  // Null: a single file.
  const SendBatchBase* batch_base = nullptr;
  // The transfer's start, for elapsed time and rate; default: when the offer is written.
  std::optional<rt::Clock::time_point> started_at;
  rt::Clock* clock = nullptr;
  // Offer preparation, resume hashing, reads, compression and sealing.
  boost::asio::thread_pool* blocking = nullptr;
  // The session runs on a thread of its own (SendPipelineParams::own_thread).
  bool own_thread = false;
  // The file's offer as prepare_file_offer gave it moments before (a batch prepares its
  // next files while it sends); none: prepared when the session starts.
  std::optional<PreparedOffer> prepared;
};

// What a completed session did, for the send task's records and the benchmarks.
struct StreamSendOutcome {
  std::uint64_t file_size = 0;
  std::uint64_t start_offset = 0;  // the agreed resume offset, 0 for a full send
  std::uint64_t bytes_sent = 0;    // file bytes handed to the stream, start offset included
  std::uint64_t chunks_sent = 0;
  std::uint64_t wire_bytes = 0;  // every frame byte this session wrote
  proto::Blake3Digest file_hash{};
};

// Sends one file. Failures (texts after the variant's display):
//   decision Reject: Rejected; a Cancel from the receiver or a local cancel: Cancelled;
//   another decision: Protocol "expected Accept/Resume/Reject, got {type}";
//   Resume payload short: the decode mapping "invalid resume payload";
//   Resume last_chunk_seq >= total: Protocol "invalid resume position {seq} for {total} chunks";
//   while streaming a non-Ack frame: Protocol "expected Ack, got {type}", an Ack under
//   8 bytes "invalid ack payload", a frame over the 8192-byte buffer, the stream
//   ending: ConnectionLost "connection closed while draining ACKs";
//   promotion with >= 8 chunks unconfirmed: Promote (no frame is written);
//   the pipeline stopping short: Protocol "chunk pipeline ended before it had hashed
//   the whole file — no Done hash"; during the drain the frame reader's errors
//   (ConnectionLost "connection closed while reading header"); any write: Io.
// A frame other than Ack or Cancel during the drain ends it early with a warning
// and the session succeeds.
boost::asio::awaitable<tl::expected<StreamSendOutcome, ShareError>> sender_session(
    FrameBuffer& stream, StreamSenderInput input);

// The next whole frame, buffered bytes first, racing `cancel` (looked at first on
// every poll). No time limit. A cancel writes a Cancel frame (empty payload, this
// transfer id; its outcome ignored, at most kCancelFrameWriteLimit on `clock`) and
// is Cancelled; otherwise the frame or frame_read_message's failure.
boost::asio::awaitable<tl::expected<Frame, ShareError>> sender_read_or_cancel(
    FrameBuffer& stream, const rt::CancelToken& cancel, const proto::Uuid& transfer_id,
    rt::Clock& clock);

// Bytes confirmed by an Ack of chunk `seq`: min((seq + 1) * chunk_size, file_size),
// a product past 64 bits counting as the largest value.
std::uint64_t ack_confirmed_bytes(std::uint64_t seq, std::uint32_t chunk_size,
                                  std::uint64_t file_size);

// Chunks not yet confirmed: total − min(ceil(confirmed / chunk_size), total).
std::uint64_t unconfirmed_chunks(std::uint64_t confirmed, std::uint32_t chunk_size,
                                 std::uint64_t total_chunks);

}  // namespace orb::share
