// A pool of spare chunk buffers shared by a send pipeline's reader, its
// compression and sealing jobs and its writer, so that steady-state transfers
// allocate nothing per chunk. A buffer holds a handle on its pool and goes back
// to it when released (or destroyed); oversized buffers and buffers beyond the
// pool's spare limit are freed instead.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "orb/share/chunk/byte_buffer.h"

namespace orb::share {

class ChunkBufferPool;

class PooledBuffer {
 public:
  PooledBuffer(ByteBuffer bytes, std::shared_ptr<ChunkBufferPool> pool)
      : bytes_(std::move(bytes)), pool_(std::move(pool)) {}
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  ByteBuffer& bytes() { return bytes_; }
  const ByteBuffer& bytes() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

  // Empties the buffer and hands its storage back to the pool (or frees it);
  // the buffer is then detached and empty.
  void release();

 private:
  ByteBuffer bytes_;
  std::shared_ptr<ChunkBufferPool> pool_;
};

class ChunkBufferPool : public std::enable_shared_from_this<ChunkBufferPool> {
 public:
  static std::shared_ptr<ChunkBufferPool> create(std::size_t max_spares, std::size_t new_capacity,
                                                 std::size_t max_kept_capacity);
  // The sizes both send pipelines use: spares for every queued reply plus the
  // two buffers in the reader's and the writer's hands; new buffers sized for a
  // sealed chunk; compressed output of up to twice a chunk still kept.
  static std::shared_ptr<ChunkBufferPool> for_pipeline(std::size_t reply_queue_capacity,
                                                       std::size_t chunk_size);

  std::size_t spare_count() const;
  // How many buffers the pool has allocated so far; flat in steady state.
  std::size_t created_count() const;
  // The most buffers that were out of the pool at one time.
  std::size_t peak_in_use_count() const;
  std::size_t max_spares() const { return max_spares_; }
  std::size_t new_capacity() const { return new_capacity_; }
  std::size_t max_kept_capacity() const { return max_kept_capacity_; }

 private:
  friend class PooledBuffer;
  friend PooledBuffer chunk_buffer_pool_take(const std::shared_ptr<ChunkBufferPool>& pool);

  ChunkBufferPool(std::size_t max_spares, std::size_t new_capacity, std::size_t max_kept_capacity)
      : max_spares_(max_spares), new_capacity_(new_capacity), max_kept_capacity_(max_kept_capacity) {}
  void give_back(ByteBuffer bytes);

  const std::size_t max_spares_;
  const std::size_t new_capacity_;
  const std::size_t max_kept_capacity_;
  mutable std::mutex mutex_;
  std::vector<ByteBuffer> spares_;
  std::size_t created_ = 0;
  std::size_t in_use_ = 0;
  std::size_t peak_in_use_ = 0;
};

// An empty buffer: the most recently returned spare, else a new one with the
// pool's new-buffer capacity.
PooledBuffer chunk_buffer_pool_take(const std::shared_ptr<ChunkBufferPool>& pool);
void pooled_buffer_release(PooledBuffer buffer);

}  // namespace orb::share
