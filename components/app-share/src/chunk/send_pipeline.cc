#include "orb/share/chunk/send_pipeline.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "orb/proto/unique_fd.h"
#include "orb/rt/blocking.h"

namespace orb::share {
namespace {

using Outcome = SendPipeline::Outcome;

// The session key as the sealer holds it, wiped when the last job lets go of it.
struct SealKey {
  explicit SealKey(std::span<const std::uint8_t, 32> key) {
    std::copy(key.begin(), key.end(), bytes.begin());
  }
  SealKey(const SealKey&) = default;
  ~SealKey() { explicit_bzero(bytes.data(), bytes.size()); }
  std::array<std::uint8_t, 32> bytes{};
};

// Collects the outcome of each chunk of a run as its prepare step ends.
struct RunCollect {
  std::vector<Outcome>* outcomes = nullptr;
  void operator()(Outcome outcome) && { outcomes->push_back(std::move(outcome)); }
};

// What the reader shares with its read jobs. A read job can outlive the reader (a
// runtime torn down mid-read), so the file and the hasher live here, not in the
// reader's frame. Where the reads feed the hasher, they run one at a time, in file
// order, on one strand.
struct ReaderState {
  proto::UniqueFd file;
  ChunkReadFn read;
  // Fed by the reads themselves, unless the chunks are hashed apart by their seal jobs.
  proto::Blake3Hasher hasher;
  bool hashes_apart = false;
  // A read failed, or a read job never ran: the jobs after it read nothing and the
  // reader queues no more runs.
  std::atomic<bool> stopped{false};
};

struct ReadOutcome {
  PooledBuffer buffer;
  tl::expected<void, proto::IoError> status;
  std::uint64_t offset = 0;
};

// Fills the chunk's buffer with up to `want` bytes from `offset`, then feeds what
// was read to the file hasher, unless the chunks are hashed apart. An early end of
// the file shortens the chunk.
ReadOutcome read_and_hash(ReaderState& state, PooledBuffer buffer, std::size_t want,
                          std::uint64_t offset) {
  ByteBuffer& bytes = buffer.bytes();
  bytes.resize(want);
  std::size_t got = 0;
  while (got < want) {
    auto read =
        state.read(state.file.get(), std::span(bytes.data() + got, want - got), offset + got);
    if (!read) {
      bytes.clear();
      return {std::move(buffer), tl::unexpected(read.error()), offset};
    }
    if (*read == 0) break;
    got += *read;
  }
  bytes.resize(got);
  if (!state.hashes_apart) state.hasher.update(std::span<const std::uint8_t>(bytes.data(), got));
  return {std::move(buffer), {}, offset};
}

// Whether a pipeline hashes its chunks apart, each in its seal job, which lets the
// runs of a fast disk be hashed several at once instead of one after the other on the
// read strand: a chunk must then be a BLAKE3 subtree, and the file long enough for the
// few jobs more per file to pay.
constexpr std::uint64_t kHashApartMinChunks = 4;

bool hashes_apart(std::uint32_t chunk_size, std::uint64_t start_offset,
                  std::uint64_t chunk_count) {
  const std::uint64_t blake3_chunks = chunk_size / proto::kBlake3ChunkLen;
  return chunk_size % proto::kBlake3ChunkLen == 0 && std::has_single_bit(blake3_chunks) &&
         blake3_chunks >= 2 && blake3_chunks <= proto::kBlake3MaxSubtreeChunks &&
         start_offset % chunk_size == 0 && chunk_count >= kHashApartMinChunks;
}

// A chunk's share of the file hash: its subtree when it is whole and not the file's
// last (the last bytes must reach the hasher as bytes), else a copy of its bytes.
SendPipeline::HashPart chunk_hash_part(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                       std::uint32_t chunk_size, std::uint64_t file_size) {
  SendPipeline::HashPart part;
  if (bytes.size() == chunk_size && offset + chunk_size < file_size) {
    part.subtree = proto::Blake3Hasher::hash_subtree(bytes, offset / proto::kBlake3ChunkLen);
  } else {
    part.bytes.assign(bytes.begin(), bytes.end());
  }
  return part;
}

using ReadStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

struct ReaderInput {
  std::shared_ptr<ReaderState> state;
  std::uint64_t chunk_count = 0;
  std::uint64_t start_chunk = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 1;
  Compression compression = Compression::None;
  std::shared_ptr<const ChunkSealFn> sealer;
  rt::CancelToken cancel;
  boost::asio::thread_pool* blocking = nullptr;
  // Where the read jobs run, one after the other.
  ReadStrand reads;
  std::shared_ptr<ChunkBufferPool> pool;
  // Chunks per read run.
  std::uint64_t run_chunks = 1;
};

// The most chunks one run job reads, hashes and seals: each trip to the blocking pool
// and back wakes threads, which costs more than reading a chunk.
constexpr std::uint64_t kReadRunChunks = 4;

// Runs of half the queue, so that one run is read while the one before it is sealed.
std::uint64_t read_run_chunks(std::size_t depth) {
  return std::clamp<std::uint64_t>(depth / 2, 1, kReadRunChunks);
}

struct ReadPlan {
  PooledBuffer buffer;
  std::size_t want = 0;
  std::uint64_t offset = 0;
};

// How a run's chunks are compressed and sealed once read.
struct SealWork {
  std::shared_ptr<ChunkBufferPool> pool;
  std::shared_ptr<const ChunkSealFn> sealer;
  std::uint64_t first_sequence = 0;
  Compression compression = Compression::None;
  // Set when the chunks are hashed apart.
  bool hashes_apart = false;
  std::uint32_t chunk_size = 0;
  std::uint64_t file_size = 0;
};

struct SealRun {
  std::vector<ReadOutcome> reads;
  SealWork work;
  rt::OneshotSender<SendPipeline::RunOutcomes> reply;
};

// Compresses and seals a run's chunks in file order; it stops at the first failure,
// which is the run's last outcome. The reads are used up.
SendPipeline::RunOutcomes seal_reads(std::vector<ReadOutcome>& reads, const SealWork& work) {
  SendPipeline::RunOutcomes reply;
  std::vector<Outcome>& outcomes = reply.chunks;
  outcomes.reserve(reads.size());
  for (std::size_t n = 0; n < reads.size(); ++n) {
    ReadOutcome& read = reads[n];
    if (!read.status) {
      read.buffer.release();
      outcomes.emplace_back(tl::unexpect, ShareError::io(read.status.error()));
      break;
    }
    const std::uint64_t plain_len = read.buffer.size();
    if (work.hashes_apart) {
      reply.hashes.push_back(chunk_hash_part(std::span<const std::uint8_t>(read.buffer.data(), plain_len),
                                             read.offset, work.chunk_size, work.file_size));
    }
    chunk_prepare_run(ChunkPrepareJob<RunCollect>{std::move(read.buffer), work.pool, work.sealer,
                                                  work.first_sequence + n, plain_len,
                                                  RunCollect{&outcomes}, work.compression});
    if (!outcomes.back()) break;
  }
  reads.clear();
  return reply;
}

// Seals a run and answers once for it. A reply nobody waits for any more drops the
// outcomes, and with them the buffers, back into the pool.
void seal_run(SealRun run) {
  auto reply = seal_reads(run.reads, run.work);
  run.work.sealer.reset();
  (void)run.reply.send(std::move(reply));
}

// How a run's reads went: how many chunks were read, and whether the last failed.
struct RunRead {
  std::size_t count = 0;
  bool failed = false;
};

// One job per read run, queued as soon as the run's slots are: it reads the run in file
// order (a failed read ends it with its outcome last), then compresses and seals it.
// Where the reads feed the file hasher, the jobs are queued on the read strand, and each
// hands its run to another job of the pool to be sealed, so the strand goes straight on
// to the next run's reads; where the chunks are hashed apart, the reads need no order,
// and each job runs on the pool and seals its run itself, beside the other runs. A run
// queued behind a failed read reads nothing and fails its first chunk, which nobody
// waits for any more. Destroyed without having run (a pool stopped first), it fails the
// run's first chunk with Io, and the reader stops.
class RunJob {
 public:
  RunJob(std::shared_ptr<ReaderState> state, std::vector<ReadPlan> plans, SealRun run,
         boost::asio::thread_pool* seals, rt::OneshotSender<RunRead> read_done)
      : state_(std::move(state)),
        plans_(std::move(plans)),
        run_(std::move(run)),
        seals_(seals),
        read_done_(std::move(read_done)) {}
  RunJob(RunJob&&) noexcept = default;
  RunJob& operator=(RunJob&&) = delete;
  ~RunJob() {
    if (!state_) return;
    state_->stopped.store(true, std::memory_order_relaxed);
    fail_first();
  }

  void operator()() {
    auto state = std::move(state_);
    if (state->stopped.load(std::memory_order_relaxed)) {
      plans_.clear();
      (void)read_done_.send(RunRead{0, true});
      fail_first();
      return;
    }
    run_.reads.reserve(plans_.size());
    for (ReadPlan& plan : plans_) {
      run_.reads.push_back(read_and_hash(*state, std::move(plan.buffer), plan.want, plan.offset));
      if (!run_.reads.back().status) break;
    }
    plans_.clear();
    const bool failed = !run_.reads.back().status;
    if (failed) state->stopped.store(true, std::memory_order_relaxed);
    (void)read_done_.send(RunRead{run_.reads.size(), failed});
    if (run_.work.hashes_apart) {
      seal_run(std::move(run_));
      return;
    }
    boost::asio::post(*seals_, [run = std::move(run_)]() mutable { seal_run(std::move(run)); });
  }

 private:
  void fail_first() {
    SendPipeline::RunOutcomes failed;
    failed.chunks.emplace_back(tl::unexpect,
                               ShareError::io(proto::io_error_background_task_failed()));
    (void)run_.reply.send(std::move(failed));
  }

  std::shared_ptr<ReaderState> state_;
  std::vector<ReadPlan> plans_;
  SealRun run_;
  boost::asio::thread_pool* seals_ = nullptr;
  rt::OneshotSender<RunRead> read_done_;
};

// Queues each run's slots, then its read job, without waiting for the reads: the
// strand runs them back to back while the queue has room. Only the last run's reads
// are waited for, since the digest covers them all.
boost::asio::awaitable<std::optional<proto::Blake3Digest>> send_pipeline_reader(
    ReaderInput input, rt::BoundedSender<SendPipeline::Slot> order) {
  std::optional<rt::OneshotReceiver<RunRead>> last_read;
  for (std::uint64_t k = 0; k < input.chunk_count;) {
    if (input.cancel.is_cancelled() || order.is_closed() ||
        input.state->stopped.load(std::memory_order_relaxed)) {
      co_return std::nullopt;
    }
    // Every chunk's slot is queued before its read, the first carrying the run's reply.
    // The run waits for room for all its slots: taking only the room there is now
    // would shrink runs to one chunk once the user frees one slot at a time.
    // The first run is one chunk, so the first bytes leave without waiting on a whole run.
    const std::uint64_t run = std::min(k == 0 ? 1 : input.run_chunks, input.chunk_count - k);
    auto [reply, first_slot] = rt::oneshot<SendPipeline::RunOutcomes>();
    if (!co_await order.send(SendPipeline::Slot(std::move(first_slot)))) co_return std::nullopt;
    std::uint64_t queued = 1;
    for (; queued < run; ++queued) {
      if (!co_await order.send(SendPipeline::Slot())) break;
    }
    std::vector<ReadPlan> plans;
    plans.reserve(queued);
    for (std::uint64_t n = 0; n < queued; ++n) {
      const std::uint64_t offset = input.start_offset + (k + n) * input.chunk_size;
      const std::uint64_t left = input.file_size > offset ? input.file_size - offset : 0;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(input.chunk_size, left));
      plans.push_back(ReadPlan{chunk_buffer_pool_take(input.pool), want, offset});
    }
    auto [read_done, read_done_rx] = rt::oneshot<RunRead>();
    RunJob job(input.state, std::move(plans),
               SealRun{{},
                       {input.pool, input.sealer, input.start_chunk + k, input.compression,
                        input.state->hashes_apart, input.chunk_size, input.file_size},
                       std::move(reply)},
               input.blocking, std::move(read_done));
    if (input.state->hashes_apart) {
      boost::asio::post(*input.blocking, std::move(job));
    } else {
      boost::asio::post(input.reads, std::move(job));
    }
    last_read = std::move(read_done_rx);
    k += queued;
  }
  if (last_read) {
    auto read = co_await last_read->recv();
    if (!read || read->failed) co_return std::nullopt;
  }
  co_return input.state->hasher.finalize();
}

}  // namespace

tl::expected<std::size_t, proto::IoError> chunk_pread(int descriptor,
                                                      std::span<std::uint8_t> destination,
                                                      std::uint64_t offset) {
  for (;;) {
    const ssize_t got =
        ::pread(descriptor, destination.data(), destination.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return tl::unexpected(proto::IoError::from_errno(errno));
  }
}

std::shared_ptr<const ChunkSealFn> chunk_sealer(crypto::CipherSuite suite,
                                                std::span<const std::uint8_t, 32> key,
                                                std::uint32_t file_index) {
  return std::make_shared<const ChunkSealFn>(
      [suite, key = SealKey(key), file_index](std::uint64_t seq,
                                              ByteBuffer& bytes) -> tl::expected<void, ShareError> {
        auto sealed = crypto::aead_seal_in_place(suite, key.bytes,
                                                 crypto::ChunkPosition{file_index, seq}, bytes);
        if (!sealed) return tl::unexpected(ShareError::crypto(sealed.error().display()));
        return {};
      });
}

std::uint64_t send_pipeline_chunk_count(std::uint64_t file_size, std::uint64_t start_chunk,
                                        std::uint64_t start_offset, std::uint32_t chunk_size) {
  if (file_size == 0) return start_chunk == 0 ? 1 : 0;
  if (start_offset >= file_size) return 0;
  const std::uint64_t size = std::max<std::uint32_t>(chunk_size, 1);
  const std::uint64_t left = file_size - start_offset;
  return left / size + (left % size != 0 ? 1 : 0);
}

namespace {

tl::expected<proto::UniqueFd, proto::IoError> open_at(const std::filesystem::path& path,
                                                      std::uint64_t start_offset) {
  proto::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return tl::unexpected(proto::IoError::from_errno(errno));
  // Reads are positioned, but an offset the file cannot take fails here, before
  // anything runs.
  if (start_offset != 0 &&
      ::lseek(file.get(), static_cast<off_t>(start_offset), SEEK_SET) == static_cast<off_t>(-1)) {
    return tl::unexpected(proto::IoError::from_errno(errno));
  }
  return file;
}

// A pipeline of one chunk as its one blocking job leaves it.
struct WholeRun {
  SendPipeline::RunOutcomes run;
  std::optional<proto::Blake3Digest> digest;
};

// Opens, reads, hashes, compresses and seals the one chunk, or takes its bytes from the
// snapshot while that still stands for the file. Fails only when the file cannot be
// opened; a failed read is the chunk's outcome, and then there is no digest.
tl::expected<WholeRun, proto::IoError> whole_run(const SendPipelineParams& params,
                                                 std::uint32_t chunk_size,
                                                 const std::shared_ptr<ChunkBufferPool>& pool) {
  const std::uint64_t left =
      params.file_size > params.start_offset ? params.file_size - params.start_offset : 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, left));
  ReaderState state;
  state.hasher = params.hasher;
  std::vector<ReadOutcome> reads;
  const FileSnapshot* snapshot = params.snapshot.get();
  if (snapshot && params.start_offset == 0 && snapshot->bytes.size() == want &&
      file_snapshot_current(*snapshot, params.path)) {
    PooledBuffer buffer = chunk_buffer_pool_take(pool);
    buffer.bytes().assign(snapshot->bytes.begin(), snapshot->bytes.end());
    state.hasher.update(std::span<const std::uint8_t>(snapshot->bytes));
    reads.push_back(ReadOutcome{std::move(buffer), {}, 0});
  } else {
    auto opened = open_at(params.path, params.start_offset);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    state.file = std::move(*opened);
    state.read = params.read;
    reads.push_back(read_and_hash(state, chunk_buffer_pool_take(pool), want, params.start_offset));
  }
  WholeRun whole;
  if (reads.back().status) whole.digest = state.hasher.finalize();
  whole.run = seal_reads(reads, SealWork{pool, params.sealer, params.start_chunk,
                                         params.compression, false, chunk_size, params.file_size});
  return whole;
}

}  // namespace

boost::asio::awaitable<tl::expected<SendPipeline, ShareError>> send_pipeline_start(
    SendPipelineParams params) {
  const std::size_t depth = std::max<std::size_t>(params.depth, 1);
  const std::uint32_t chunk_size = std::max<std::uint32_t>(params.chunk_size, 1);
  const std::uint64_t chunk_count = send_pipeline_chunk_count(params.file_size, params.start_chunk,
                                                              params.start_offset, chunk_size);
  auto pool =
      params.pool ? std::move(params.pool) : ChunkBufferPool::for_pipeline(depth, chunk_size);
  auto pool_failed = [](const rt::BlockingError&) {
    return proto::io_error_background_task_failed();
  };

  if (chunk_count == 1) {
    tl::expected<WholeRun, proto::IoError> whole;
    if (params.own_thread && params.file_size <= kSendOnCallerLimit) {
      whole = whole_run(params, chunk_size, pool);
    } else {
      boost::asio::thread_pool& blocking = *params.blocking;
      auto job = [params = std::move(params), chunk_size, pool] {
        return whole_run(params, chunk_size, pool);
      };
      whole = co_await rt::run_blocking(blocking, std::move(job), pool_failed);
    }
    if (!whole) co_return tl::unexpected(ShareError::io(whole.error()));
    co_return SendPipeline(std::move(whole->run), whole->digest, std::move(pool));
  }

  auto open_job = [path = params.path, start_offset = params.start_offset] {
    return open_at(path, start_offset);
  };
  auto opened = co_await rt::run_blocking(*params.blocking, std::move(open_job), pool_failed);
  if (!opened) co_return tl::unexpected(ShareError::io(opened.error()));
  auto [order_sender, order] = rt::bounded_queue<SendPipeline::Slot>(depth);

  auto state = std::make_shared<ReaderState>();
  state->file = std::move(*opened);
  state->read = std::move(params.read);
  state->hashes_apart = hashes_apart(chunk_size, params.start_offset, chunk_count);
  if (!state->hashes_apart) state->hasher = params.hasher;
  ReaderInput input{
      std::move(state),
      chunk_count,
      params.start_chunk,
      params.start_offset,
      params.file_size,
      chunk_size,
      params.compression,
      std::move(params.sealer),
      std::move(params.cancel),
      params.blocking,
      boost::asio::make_strand(*params.blocking),
      pool,
      read_run_chunks(depth),
  };
  const bool input_hashes_apart = input.state->hashes_apart;
  auto executor = co_await boost::asio::this_coro::executor;
  auto reader =
      rt::spawn(executor, send_pipeline_reader(std::move(input), std::move(order_sender)));
  SendPipeline pipeline(std::move(order), std::move(reader), std::move(pool), chunk_count);
  if (input_hashes_apart) {
    pipeline.hashes_apart_ = true;
    pipeline.hasher_ = std::move(params.hasher);
  }
  co_return pipeline;
}

boost::asio::awaitable<tl::expected<std::optional<ProcessedChunk>, ShareError>> send_pipeline_next(
    SendPipeline& pipeline) {
  // The slots a run queued behind a failed chunk are never filled.
  if (pipeline.failed_) co_return std::optional<ProcessedChunk>();
  if (pipeline.whole()) {
    if (pipeline.run_next_ >= pipeline.run_.chunks.size()) co_return std::optional<ProcessedChunk>();
  } else {
    auto slot = co_await pipeline.order_->recv();
    if (!slot) co_return std::optional<ProcessedChunk>();
    // The slot just taken made room in the queue, and the reader, which runs on this
    // same task's thread, is waiting for it: let it queue the next read before this chunk
    // is written, else the reads fall behind by one chunk's write each time.
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (*slot) {
      auto outcomes = co_await (**slot).recv();
      pipeline.run_ = outcomes ? std::move(*outcomes) : SendPipeline::RunOutcomes();
      pipeline.run_next_ = 0;
    }
  }
  // The run's job ended without a reply, or without an outcome for this chunk.
  const std::size_t at = pipeline.run_next_++;
  if (at >= pipeline.run_.chunks.size()) {
    pipeline.failed_ = true;
    co_return tl::unexpected(ShareError::protocol("chunk pipeline worker dropped"));
  }
  Outcome outcome = std::move(pipeline.run_.chunks[at]);
  if (!outcome) {
    pipeline.failed_ = true;
    co_return tl::unexpected(std::move(outcome.error()));
  }
  if (pipeline.hashes_apart_) {
    // The parts join the file hash in chunk order, as the chunks are handed out.
    SendPipeline::HashPart& part = pipeline.run_.hashes[at];
    if (part.subtree) {
      if (!pipeline.hasher_.add_subtree(*part.subtree)) pipeline.hash_broken_ = true;
    } else {
      pipeline.hasher_.update(std::span<const std::uint8_t>(part.bytes));
    }
    part = {};
    ++pipeline.handed_out_;
  }
  co_return std::optional<ProcessedChunk>(std::move(*outcome));
}

boost::asio::awaitable<std::optional<proto::Blake3Digest>> send_pipeline_close(
    SendPipeline& pipeline) {
  pipeline.run_ = {};
  if (pipeline.whole()) co_return pipeline.whole_digest_;
  pipeline.order_->close();
  while (pipeline.order_->try_recv()) {
  }
  auto digest = co_await pipeline.reader_->join();
  if (!digest || !*digest) co_return std::nullopt;
  if (pipeline.hashes_apart_) {
    // A chunk whose bytes came after a short one (a file that grew while it was read)
    // cannot join the hash as a subtree; such a send is refused by its receiver anyway.
    if (pipeline.handed_out_ != pipeline.chunk_count_ || pipeline.hash_broken_) {
      co_return std::nullopt;
    }
    co_return pipeline.hasher_.finalize();
  }
  co_return *digest;
}

}  // namespace orb::share
