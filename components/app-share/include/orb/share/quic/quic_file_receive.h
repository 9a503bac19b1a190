// The receiving side of one file stream of an accepted QUIC batch: the stream's bytes
// around the received-file sequence (transfer/incoming_file), which decides every rule
// about the file itself and is the same for the byte-stream engine. The stream names its
// file by index; the receiver proposes a resume from the file's partial (only a row
// written under the key proven on this connection counts), applies the sender's answer,
// then reads the data (raw, or u32-length zstd frames each checked against the zstd
// bound of the bytes due before it is read and decoded to exactly those bytes) while a
// writer hashes and writes it to the partial and confirms it every interval.
//
// The files land through the safe writer: a partial named after the sender, the proven
// key, the size and the file key beside the destination, placed under a free name only
// after the whole file's hash matched and its data reached the disk. The writer never
// confirms the whole file: the final checkpoint, written after the placement, is the
// only confirmation of the full size, so a sender that sees it knows the file is kept.
//
// Endings: a hash mismatch records the failure, drops the row and the partial and
// publishes Failed "hash mismatch"; a cancel (the token, or the sender resetting the
// stream) stops and resets the stream with code 1 and drops the row and the partial;
// every other failure keeps the partial and its last checkpoint for a later resume.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <tl/expected.hpp>
#include <vector>

#include "orb/proto/blake3.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/rt/queue.h"
#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/core/share_error.h"
#include "orb/share/quic/quic_batch_progress.h"
#include "orb/share/quic/quic_stream_halves.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/transfer/byte_stream.h"
#include "orb/share/transfer/incoming_file.h"
#include "orb/share/wire/payload_records.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// What every file stream of one accepted batch shares.
struct QuicReceiveBatch {
  QuicReceiveBatch(std::vector<TransferOffer> batch_offers, ResumeStateStore resume_store)
      : offers(std::move(batch_offers)),
        stream_opened(std::make_unique<std::atomic<bool>[]>(offers.size())),
        placed(offers.size()),
        store(std::move(resume_store)) {}

  proto::Uuid transfer_id;
  std::vector<TransferOffer> offers;
  // One per offer, set by the first stream naming it and never cleared.
  std::unique_ptr<std::atomic<bool>[]> stream_opened;
  // Where each received file was placed.
  std::vector<std::optional<std::filesystem::path>> placed;
  ReceiveSettings settings;
  std::filesystem::path save_dir;
  ResumeStateStore store;
  // The blocking pool, the clock and the failure store; outlives the batch.
  const ReceiveContext* context = nullptr;
  rt::CancelToken cancel;
  std::shared_ptr<BatchProgressTable> table;
  rt::Clock::time_point started{};
  // The sender's key as the QUIC handshake proved it.
  PeerKey peer_key{};
  // Set when a newer connection of the same key takes a partial of this batch over: the
  // file reads then end as by a lost link.
  rt::CancelToken superseded;
  // The files that had a checkpoint row under `peer_key` when the batch began, read once
  // for all of them; a file outside it has none to look up. None: each file looks its
  // row up.
  std::optional<std::set<ResumeKey>> with_rows;
};

// The files of the store's rows written under `peer_key`; none when the store cannot be
// read.
boost::asio::awaitable<std::optional<std::set<ResumeKey>>> quic_batch_rows_read(
    ResumeStateStore store, PeerKey peer_key);

// One piece of file data from the stream reader to the writer.
struct ChunkItem {
  std::uint64_t sequence = 0;
  PooledBuffer buffer;
};

// Reads the header, refuses an index outside the manifest ("file stream names index {},
// which the manifest's {} files do not contain") or a second stream for a file ("the
// sender opened a second stream for file {}"), then receives the file with its progress
// forwarded into the batch's table, and holds the stream until the peer acknowledged
// the final checkpoint (at most 5 s).
boost::asio::awaitable<tl::expected<void, ShareError>> quic_file_stream_task(
    std::unique_ptr<QuicSendHalf> send, std::unique_ptr<QuicRecvHalf> recv,
    std::shared_ptr<QuicReceiveBatch> batch);

// A file stream's end as quic_file_stream_run gives it: the file's outcome and, for a
// file received in full, its stream, finished and still to be held until the peer
// acknowledged the final checkpoint (quic_final_checkpoint_linger).
struct QuicFileStreamEnd {
  tl::expected<void, ShareError> result;
  std::unique_ptr<QuicSendHalf> lingering_send;
  std::unique_ptr<QuicRecvHalf> lingering_recv;
};

// quic_file_stream_task without the wait at its end, which is left to the caller.
boost::asio::awaitable<QuicFileStreamEnd> quic_file_stream_run(
    std::unique_ptr<QuicSendHalf> send, std::unique_ptr<QuicRecvHalf> recv,
    std::shared_ptr<QuicReceiveBatch> batch);

// Until the peer acknowledged the finished half of a received file, stopped it or the
// connection went, at most 5 s.
boost::asio::awaitable<void> quic_final_checkpoint_linger(QuicSendHalf& send, rt::Clock& clock);

// Whether quic_receive_file waits for the acknowledgement of the final checkpoint itself.
enum class QuicFinalLinger { Here, Caller };

boost::asio::awaitable<tl::expected<void, ShareError>> quic_receive_file(
    std::shared_ptr<QuicReceiveBatch> batch, QuicSendHalf& send, QuicRecvHalf& recv,
    std::uint64_t file_index, ProgressSender& progress,
    QuicFinalLinger linger = QuicFinalLinger::Here);

// The data after the resume decision: `remaining` bytes (raw, or zstd frames of at most
// `chunk_capacity` decoded bytes each) into `chunks`, then the 32-byte hash trailer,
// which it gives back. The queue's sending end is dropped when it ends.
struct QuicStreamReaderInput {
  QuicRecvHalf* recv = nullptr;
  std::uint64_t remaining = 0;
  std::size_t chunk_capacity = 262144;
  Compression compression = Compression::None;
  std::shared_ptr<ChunkBufferPool> pool;
  rt::CancelToken cancel;
  // Ends the reads as by a lost link (the batch's `superseded`).
  rt::CancelToken superseded;
  boost::asio::thread_pool* blocking = nullptr;
  rt::Clock* clock = nullptr;
};
boost::asio::awaitable<tl::expected<proto::Blake3Digest, ShareError>> quic_read_file_stream(
    QuicStreamReaderInput input, rt::BoundedSender<ChunkItem> chunks);

// The largest zstd frame that can hold `plain` bytes (ZSTD_COMPRESSBOUND).
std::uint64_t quic_zstd_frame_bound(std::uint64_t plain);

}  // namespace orb::share
