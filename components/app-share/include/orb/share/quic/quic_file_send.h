// One file of an accepted QUIC batch, sent on a bidirectional stream of its own. The
// receiver drives resume: the sender names the file by its index, the receiver proposes
// the offset it holds with the BLAKE3 hash of those bytes, the sender checks the hash
// against its own file and answers 0 or exactly that offset, then streams the rest
// (raw, or one u32-length zstd frame per chunk), appends the whole file's hash, finishes
// its half and waits until the receiver confirmed the whole file. Chunk buffers go to
// the stream uncopied and back to their pool once the peer acknowledged them.
//
// Nothing here retries and no resume row is written: a later resume rests on the
// receiver's partial alone. The receiver confirms the full size only after it checked
// the hash and placed the file, so success means the file is on the receiver's disk.
// A set cancel token resets the send half with code 1 (Cancelled); a receiver that
// stops or resets the stream reads as Io of kind connection reset, which the batch
// sender tells apart from a lost connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orb/mesh/quic/endpoint.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/quic/quic_batch_progress.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/core/share_error.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// What every file send of one batch shares. Everything pointed to outlives the batch.
struct QuicSendBatch {
  std::shared_ptr<mesh::QuicConnection> connection;
  std::vector<TransferOffer> offers;
  // The local file of each offer, in the same order.
  std::vector<std::filesystem::path> sources;
  proto::Uuid transfer_id;
  rt::Clock::time_point started{};
  rt::CancelToken cancel;
  std::size_t pipeline_depth = 4;
  // Where every file's pipeline takes its chunk buffers, so that the spares of the
  // files in flight are counted once for the batch.
  std::shared_ptr<ChunkBufferPool> buffers;
  std::shared_ptr<BatchProgressTable> table;
  boost::asio::thread_pool* blocking = nullptr;
  rt::Clock* clock = nullptr;
};

boost::asio::awaitable<tl::expected<void, ShareError>> quic_send_file(
    std::uint64_t file_index, std::shared_ptr<const QuicSendBatch> batch);

}  // namespace orb::share
