// The chunk send pipeline: turns one file into the ordered chunks a sender writes
// to its peer. One reader task walks the file in chunk order and queues a blocking job
// per run of chunks, without waiting for the job: it reads its run (pread straight into
// pooled buffers, so nothing is copied), then compresses and seals it and answers once
// for the run. The whole-file hash is made one of two ways. Where a chunk is a BLAKE3
// subtree (a power of two KiB, the file four chunks or more), each job also hashes its
// own chunks apart and the hash parts join the file hash in chunk order as the chunks
// are handed out, so the runs are read, hashed and sealed several at once. Otherwise the
// reads run one after the other on a strand and feed the hasher in file order, and each
// run is sealed by a job of its own while the strand reads the next. An order queue of
// W slots, one per chunk, hands the chunks back strictly in sequence and holds the
// reader back: at most W + 1 chunks are being read, compressed or sealed. Buffers come
// from the pipeline's pool, so a running pipeline allocates no chunk buffer in steady
// state. A pipeline of one chunk (a small file) needs none of this: the blocking job that
// opens the file also reads, hashes, compresses and seals it, and there is no reader
// task; given a snapshot of the file that still stands for it, that job takes its bytes
// and does not open the file at all.
//
// Failures reach the user at the chunk where they happened: a read failure is Io
// at that chunk (the reader stops, later calls give none), compression Protocol,
// sealing Crypto. A file shorter than offered gives short or empty chunks, no
// error. The digest from close covers the bytes fed before the start and every
// byte read; it is none when the reader stopped early (cancel, close, read
// failure), when chunks were hashed apart and not all of them were handed out, or when
// a short chunk came before whole ones (a file that grew while it was read), which a
// sender that needs the whole-file hash treats as a failure.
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
#include <tl/expected.hpp>
#include <vector>

#include "orb/crypto/chunk_seal.h"
#include "orb/proto/blake3.h"
#include "orb/proto/io_error.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/chunk/chunk_workers.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/chunk/file_snapshot.h"
#include "orb/share/core/share_error.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

// A chunk as it goes on the wire: its sequence number, the file bytes it covers and
// its processed bytes (compressed when the file is, then sealed when there is a
// sealer).
using ProcessedChunk = PreparedChunk;

// One positioned read of at most `destination.size()` bytes at `offset`; 0 is the
// end of the file. Runs on a blocking thread.
using ChunkReadFn = std::function<tl::expected<std::size_t, proto::IoError>(
    int descriptor, std::span<std::uint8_t> destination, std::uint64_t offset)>;

// How long chunks read before the receiver answered may wait for its answer; an answer
// that comes later has the file read anew, so what is sent is never older than that.
inline constexpr std::chrono::milliseconds kEarlyReadFreshness{250};

// pread, retried on EINTR.
tl::expected<std::size_t, proto::IoError> chunk_pread(int descriptor,
                                                      std::span<std::uint8_t> destination,
                                                      std::uint64_t offset);

// Seals chunk `seq` of the file at `file_index` of the handshake's transfer in place
// under the session's send key; the key is copied. A failure is Crypto with the
// cipher's text.
std::shared_ptr<const ChunkSealFn> chunk_sealer(crypto::CipherSuite suite,
                                                std::span<const std::uint8_t, 32> key,
                                                std::uint32_t file_index);

struct SendPipelineParams {
  std::filesystem::path path;
  // As offered; a file that has since become shorter gives short chunks.
  std::uint64_t file_size = 0;
  // Where the pipeline begins: chunk S and its byte offset (both 0 for a fresh send).
  std::uint64_t start_chunk = 0;
  std::uint64_t start_offset = 0;
  std::uint32_t chunk_size = 262144;
  Compression compression = Compression::None;
  // Absent on transports that protect the data themselves.
  std::shared_ptr<const ChunkSealFn> sealer;
  // W; 0 counts as 1.
  std::size_t depth = 4;
  // Fresh, or already fed with the file's first start_offset bytes.
  proto::Blake3Hasher hasher;
  rt::CancelToken cancel;
  // Runs the reads and the compression and sealing jobs.
  boost::asio::thread_pool* blocking = nullptr;
  // Where the chunk buffers come from; absent, the pipeline makes a pool of its own.
  // Files sent side by side share one, so that their spares are counted once.
  std::shared_ptr<ChunkBufferPool> pool;
  // The read, replaceable so that a failing disk can be put in its place.
  ChunkReadFn read = chunk_pread;
  // The whole file as read earlier; used for a pipeline of one chunk from the file's
  // start while it still stands for the file at `path`, else the file is read.
  std::shared_ptr<const FileSnapshot> snapshot;
  // The caller's event loop is a thread of its own (a worker lane): a pipeline of one
  // chunk of at most kSendOnCallerLimit bytes is read and sealed there, the trip to the
  // pool and back costing more than the work.
  bool own_thread = false;
};

// The most bytes of a one-chunk pipeline that a caller with a thread of its own reads
// and seals itself rather than in a blocking job.
inline constexpr std::uint64_t kSendOnCallerLimit = 65536;

// The number of chunks a pipeline produces: ceil((size − offset) / C), none when the
// offset is at or past the size, and the one empty chunk of an empty file started at
// chunk 0.
std::uint64_t send_pipeline_chunk_count(std::uint64_t file_size, std::uint64_t start_chunk,
                                        std::uint64_t start_offset, std::uint32_t chunk_size);

class SendPipeline {
 public:
  using Outcome = tl::expected<ProcessedChunk, ShareError>;
  // How a chunk reaches the file hash when the chunks are hashed apart: as the subtree
  // its seal job made, or, where it cannot be one, as its bytes.
  struct HashPart {
    std::optional<proto::Blake3Subtree> subtree;
    std::vector<std::uint8_t> bytes;
  };
  // A run's chunks in file order, a failure the last; when the chunks are hashed
  // apart, the hash part of each chunk that was read, in the same order.
  struct RunOutcomes {
    std::vector<Outcome> chunks;
    std::vector<HashPart> hashes;
  };
  // One per chunk, so that the order queue counts chunks; the first chunk of a run
  // carries the run's one reply, the others none.
  using Slot = std::optional<rt::OneshotReceiver<RunOutcomes>>;

  SendPipeline(rt::QueueReceiver<Slot> order,
               rt::TaskHandle<std::optional<proto::Blake3Digest>> reader,
               std::shared_ptr<ChunkBufferPool> pool, std::uint64_t chunk_count)
      : order_(std::move(order)),
        reader_(std::move(reader)),
        pool_(std::move(pool)),
        chunk_count_(chunk_count) {}
  SendPipeline(SendPipeline&&) noexcept = default;
  SendPipeline& operator=(SendPipeline&&) noexcept = default;

  std::uint64_t chunk_count() const { return chunk_count_; }
  // The file's buffer pool; chunks handed out go back to it when released.
  const std::shared_ptr<ChunkBufferPool>& buffer_pool() const { return pool_; }

 private:
  friend boost::asio::awaitable<tl::expected<std::optional<ProcessedChunk>, ShareError>>
  send_pipeline_next(SendPipeline& pipeline);
  friend boost::asio::awaitable<std::optional<proto::Blake3Digest>> send_pipeline_close(
      SendPipeline& pipeline);

  // The pipeline of one chunk, made whole by the job that opened the file: its run and
  // digest are here, and there is no order queue or reader.
  SendPipeline(RunOutcomes whole_run, std::optional<proto::Blake3Digest> whole_digest,
               std::shared_ptr<ChunkBufferPool> pool)
      : pool_(std::move(pool)),
        chunk_count_(1),
        run_(std::move(whole_run)),
        whole_digest_(whole_digest) {}
  // Whether this is the pipeline of one chunk.
  bool whole() const { return !reader_.has_value(); }

  std::optional<rt::QueueReceiver<Slot>> order_;
  std::optional<rt::TaskHandle<std::optional<proto::Blake3Digest>>> reader_;
  std::shared_ptr<ChunkBufferPool> pool_;
  std::uint64_t chunk_count_ = 0;
  // The run being handed out and its next chunk.
  RunOutcomes run_;
  std::size_t run_next_ = 0;
  // A chunk failed: nothing comes after it.
  bool failed_ = false;
  // The chunks are hashed apart: the file hash is made here from their parts, as they
  // are handed out, and is whole once every chunk was.
  bool hashes_apart_ = false;
  proto::Blake3Hasher hasher_;
  std::uint64_t handed_out_ = 0;
  bool hash_broken_ = false;
  std::optional<proto::Blake3Digest> whole_digest_;
  friend boost::asio::awaitable<tl::expected<SendPipeline, ShareError>> send_pipeline_start(
      SendPipelineParams params);
};

// Opens the file on the blocking pool and starts the reader on the calling task's
// executor. A file that cannot be opened is Io with the system's error; then nothing
// has been started.
boost::asio::awaitable<tl::expected<SendPipeline, ShareError>> send_pipeline_start(
    SendPipelineParams params);

// The next chunk in sequence order, none once the chunks have ended (or the reader
// stopped), or that chunk's failure, after which there is none. A job that ended
// without a result is Protocol "chunk pipeline worker dropped".
boost::asio::awaitable<tl::expected<std::optional<ProcessedChunk>, ShareError>> send_pipeline_next(
    SendPipeline& pipeline);

// Ends the pipeline: drops the queued chunks (their jobs finish on the pool and
// their buffers go back), stops the reader and returns its digest, or none when it
// had not queued every chunk. The pipeline is not used afterwards. Dropping a
// pipeline without closing it stops the reader the same way.
boost::asio::awaitable<std::optional<proto::Blake3Digest>> send_pipeline_close(
    SendPipeline& pipeline);

}  // namespace orb::share
