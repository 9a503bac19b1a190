// The blocking job of the send pipeline: compress and seal a chunk read from a
// file before it is sent. Each job runs once on a blocking thread and hands its
// outcome to its one-shot reply; a reply whose receiver is gone drops the
// outcome, and its buffers go back to their pool. Without compression the
// chunk's own buffer passes through uncopied. Also the chunk types both
// pipelines share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

// Changes the buffer in place (seals it for chunk `sequence`). Called from
// several blocking threads at once.
using ChunkSealFn = std::function<tl::expected<void, ShareError>(std::uint64_t, ByteBuffer&)>;
// Opens a received chunk; the chunk passes into the call.
using ChunkOpenFn =
    std::function<tl::expected<PooledBuffer, ShareError>(std::uint64_t, PooledBuffer)>;

struct PreparedChunk {
  PooledBuffer buffer;
  std::uint64_t sequence = 0;
  std::uint64_t plain_len = 0;
};

struct OpenedChunk {
  PooledBuffer buffer;
  std::uint64_t sequence = 0;
};

// `Reply` is a one-shot sender: called once with the outcome.
template <class Reply>
struct ChunkPrepareJob {
  PooledBuffer chunk;
  std::shared_ptr<ChunkBufferPool> pool;
  std::shared_ptr<const ChunkSealFn> seal;
  std::uint64_t sequence = 0;
  std::uint64_t plain_len = 0;
  Reply reply;
  Compression compression = Compression::None;
};

using ChunkCompressor = tl::expected<void, ShareError> (*)(Compression, std::span<const std::uint8_t>,
                                                          ByteBuffer&);

// Runs with zstd at level 3; `compress` exists so that a failing compressor
// can be put in its place.
template <class Reply>
void chunk_prepare_run(ChunkPrepareJob<Reply> job, ChunkCompressor compress = zstd_compress_level3) {
  auto pool = std::move(job.pool);  // dropped last, on every path
  const bool compressing = job.compression != Compression::None;

  std::optional<PooledBuffer> compressed;
  if (compressing) {
    compressed.emplace(chunk_buffer_pool_take(pool));
    auto result = compress(job.compression,
                           std::span<const std::uint8_t>(job.chunk.data(), job.chunk.size()),
                           compressed->bytes());
    if (!result) {
      compressed->release();
      job.chunk.release();
      job.seal.reset();
      std::move(job.reply)(tl::expected<PreparedChunk, ShareError>(tl::unexpect, result.error()));
      return;
    }
  }
  PooledBuffer& working = compressing ? *compressed : job.chunk;

  if (job.seal) {
    auto sealed = (*job.seal)(job.sequence, working.bytes());
    job.seal.reset();
    if (!sealed) {
      working.release();
      job.chunk.release();
      std::move(job.reply)(tl::expected<PreparedChunk, ShareError>(tl::unexpect, sealed.error()));
      return;
    }
  }
  if (compressing) job.chunk.release();
  std::move(job.reply)(tl::expected<PreparedChunk, ShareError>(
      PreparedChunk{std::move(working), job.sequence, job.plain_len}));
}

}  // namespace orb::share
