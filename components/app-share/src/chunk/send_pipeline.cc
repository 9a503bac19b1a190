#include "orb/share/chunk/send_pipeline.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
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

// The chunk job's one-shot reply: fills the chunk's slot; a slot nobody waits for
// any more drops the outcome, and with it the buffer, back into the pool.
struct SlotReply {
  rt::OneshotSender<Outcome> sender;
  void operator()(Outcome outcome) && { (void)sender.send(std::move(outcome)); }
};

// What the reader shares with its read jobs. A read job can outlive the reader (a
// runtime torn down mid-read), so the file and the hasher live here, not in the
// reader's frame. Only one read job runs at a time, in file order.
struct ReaderState {
  proto::UniqueFd file;
  ChunkReadFn read;
  proto::Blake3Hasher hasher;
};

struct ReadOutcome {
  PooledBuffer buffer;
  tl::expected<void, proto::IoError> status;
};

// Fills the chunk's buffer with up to `want` bytes from `offset`, then feeds what
// was read to the file hasher. An early end of the file shortens the chunk.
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
      return {std::move(buffer), tl::unexpected(read.error())};
    }
    if (*read == 0) break;
    got += *read;
  }
  bytes.resize(got);
  state.hasher.update(std::span<const std::uint8_t>(bytes.data(), got));
  return {std::move(buffer), {}};
}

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
  std::shared_ptr<ChunkBufferPool> pool;
};

// The most chunks one read job reads and hashes: each trip to the blocking pool and
// back wakes two threads, which costs more than reading a chunk.
constexpr std::uint64_t kReadRunChunks = 4;

struct ReadPlan {
  PooledBuffer buffer;
  std::size_t want = 0;
  std::uint64_t offset = 0;
};

boost::asio::awaitable<std::optional<proto::Blake3Digest>> send_pipeline_reader(
    ReaderInput input, rt::BoundedSender<SendPipeline::Slot> order) {
  std::vector<rt::OneshotSender<Outcome>> slots;
  for (std::uint64_t k = 0; k < input.chunk_count;) {
    if (input.cancel.is_cancelled() || order.is_closed()) co_return std::nullopt;
    // Every chunk's slot is queued before its read: the first waits for room, the rest
    // of the run takes only the room there is now.
    slots.clear();
    const std::uint64_t run = std::min(kReadRunChunks, input.chunk_count - k);
    {
      auto [slot_sender, slot] = rt::oneshot<Outcome>();
      if (!co_await order.send(std::move(slot))) co_return std::nullopt;
      slots.push_back(std::move(slot_sender));
    }
    while (slots.size() < run) {
      auto [slot_sender, slot] = rt::oneshot<Outcome>();
      if (!order.try_send(std::move(slot))) break;
      slots.push_back(std::move(slot_sender));
    }
    std::vector<ReadPlan> plans;
    plans.reserve(slots.size());
    for (std::uint64_t n = 0; n < slots.size(); ++n) {
      const std::uint64_t offset = input.start_offset + (k + n) * input.chunk_size;
      const std::uint64_t left = input.file_size > offset ? input.file_size - offset : 0;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(input.chunk_size, left));
      plans.push_back(ReadPlan{chunk_buffer_pool_take(input.pool), want, offset});
    }
    // In file order; a failed read ends the run with its outcome last.
    auto read_job = [state = input.state, plans = std::move(plans)]() mutable {
      std::vector<ReadOutcome> outcomes;
      outcomes.reserve(plans.size());
      for (ReadPlan& plan : plans) {
        outcomes.push_back(read_and_hash(*state, std::move(plan.buffer), plan.want, plan.offset));
        if (!outcomes.back().status) break;
      }
      return outcomes;
    };
    auto read = co_await rt::run_blocking(*input.blocking, std::move(read_job));
    if (!read) {
      (void)slots.front().send(
          tl::unexpected(ShareError::io(proto::io_error_background_task_failed())));
      co_return std::nullopt;
    }
    for (std::size_t n = 0; n < read->size(); ++n) {
      ReadOutcome& outcome = (*read)[n];
      if (!outcome.status) {
        (void)slots[n].send(tl::unexpected(ShareError::io(outcome.status.error())));
        co_return std::nullopt;
      }
      const std::uint64_t plain_len = outcome.buffer.size();
      ChunkPrepareJob<SlotReply> job{
          std::move(outcome.buffer), input.pool, input.sealer,
          input.start_chunk + k,     plain_len,  SlotReply{std::move(slots[n])},
          input.compression};
      boost::asio::post(*input.blocking,
                        [job = std::move(job)]() mutable { chunk_prepare_run(std::move(job)); });
      ++k;
    }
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

boost::asio::awaitable<tl::expected<SendPipeline, ShareError>> send_pipeline_start(
    SendPipelineParams params) {
  const std::size_t depth = std::max<std::size_t>(params.depth, 1);
  const std::uint32_t chunk_size = std::max<std::uint32_t>(params.chunk_size, 1);

  auto open_job = [path = params.path,
                   start_offset =
                       params.start_offset]() -> tl::expected<proto::UniqueFd, proto::IoError> {
    proto::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return tl::unexpected(proto::IoError::from_errno(errno));
    // Reads are positioned, but an offset the file cannot take fails here, before
    // anything runs.
    if (start_offset != 0 &&
        ::lseek(file.get(), static_cast<off_t>(start_offset), SEEK_SET) == static_cast<off_t>(-1)) {
      return tl::unexpected(proto::IoError::from_errno(errno));
    }
    return file;
  };
  auto pool_failed = [](const rt::BlockingError&) {
    return proto::io_error_background_task_failed();
  };
  auto opened = co_await rt::run_blocking(*params.blocking, std::move(open_job), pool_failed);
  if (!opened) co_return tl::unexpected(ShareError::io(opened.error()));

  const std::uint64_t chunk_count = send_pipeline_chunk_count(params.file_size, params.start_chunk,
                                                              params.start_offset, chunk_size);
  auto pool = ChunkBufferPool::for_pipeline(depth, chunk_size);
  auto [order_sender, order] = rt::bounded_queue<SendPipeline::Slot>(depth);

  ReaderInput input{
      std::make_shared<ReaderState>(
          ReaderState{std::move(*opened), std::move(params.read), params.hasher}),
      chunk_count,
      params.start_chunk,
      params.start_offset,
      params.file_size,
      chunk_size,
      params.compression,
      std::move(params.sealer),
      std::move(params.cancel),
      params.blocking,
      pool,
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto reader =
      rt::spawn(executor, send_pipeline_reader(std::move(input), std::move(order_sender)));
  co_return SendPipeline(std::move(order), std::move(reader), std::move(pool), chunk_count);
}

boost::asio::awaitable<tl::expected<std::optional<ProcessedChunk>, ShareError>> send_pipeline_next(
    SendPipeline& pipeline) {
  // The slots a read run queued behind a failed read are never filled.
  if (pipeline.failed_) co_return std::optional<ProcessedChunk>();
  auto slot = co_await pipeline.order_.recv();
  if (!slot) co_return std::optional<ProcessedChunk>();
  auto outcome = co_await slot->recv();
  if (!outcome) {
    pipeline.failed_ = true;
    co_return tl::unexpected(ShareError::protocol("chunk pipeline worker dropped"));
  }
  if (!*outcome) {
    pipeline.failed_ = true;
    co_return tl::unexpected(outcome->error());
  }
  co_return std::optional<ProcessedChunk>(std::move(**outcome));
}

boost::asio::awaitable<std::optional<proto::Blake3Digest>> send_pipeline_close(
    SendPipeline& pipeline) {
  pipeline.order_.close();
  while (pipeline.order_.try_recv()) {
  }
  auto digest = co_await pipeline.reader_.join();
  if (!digest) co_return std::nullopt;
  co_return *digest;
}

}  // namespace orb::share
