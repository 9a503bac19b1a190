/*
 * Recycles chunk buffers so that a transfer can reuse memory instead of allocating for each chunk.
 * A take hands out a spare or a newly reserved buffer, and releasing it passes the bytes back to
 * the pool it came from, where one mutex guards the spares and the counters.
 */
#include "orb/share/chunk/chunk_buffer_pool.h"

#include <algorithm>

namespace orb::share {
namespace {

constexpr std::size_t kSealOverhead = 144;
constexpr std::size_t kMaxNewCapacity = 4194304;
constexpr std::size_t kMaxCountedChunk = 4194160;

}  // namespace

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

// Moving pool_ out first means a second release finds no pool and gives nothing back twice. The
// local pointer keeps the pool alive until give_back has finished.
void PooledBuffer::release() {
  if (!pool_) {
    bytes_ = ByteBuffer();
    return;
  }
  auto pool = std::move(pool_);
  pool_.reset();
  pool->give_back(std::move(bytes_));
  bytes_ = ByteBuffer();
}

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::create(std::size_t max_spares,
                                                         std::size_t new_capacity,
                                                         std::size_t max_kept_capacity) {
  return std::shared_ptr<ChunkBufferPool>(
      new ChunkBufferPool(max_spares, new_capacity, max_kept_capacity));
}

// The kept limit works out at twice the new capacity: a chunk size of 1048576 gives 1048720 and
// 2097440, and from 4194160 upwards the two stay at 4194304 and 8388608.
std::shared_ptr<ChunkBufferPool> ChunkBufferPool::for_pipeline(std::size_t reply_queue_capacity,
                                                               std::size_t chunk_size) {
  return create(reply_queue_capacity + 2, std::min(chunk_size + kSealOverhead, kMaxNewCapacity),
                2 * std::min(chunk_size, kMaxCountedChunk) + 2 * kSealOverhead);
}

std::size_t ChunkBufferPool::spare_count() const {
  std::lock_guard lock(mutex_);
  return spares_.size();
}

std::size_t ChunkBufferPool::created_count() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::size_t ChunkBufferPool::peak_in_use_count() const {
  std::lock_guard lock(mutex_);
  return peak_in_use_;
}

void ChunkBufferPool::give_back(ByteBuffer bytes) {
  bytes.clear();
  std::lock_guard lock(mutex_);
  // Counted before the capacity check, so a buffer too large to keep still stops being in use.
  if (in_use_ > 0) --in_use_;
  if (bytes.capacity() > max_kept_capacity_) return;
  if (spares_.size() < max_spares_) spares_.push_back(std::move(bytes));
}

PooledBuffer chunk_buffer_pool_take(const std::shared_ptr<ChunkBufferPool>& pool) {
  {
    std::lock_guard lock(pool->mutex_);
    pool->peak_in_use_ = std::max(pool->peak_in_use_, ++pool->in_use_);
    if (!pool->spares_.empty()) {
      ByteBuffer bytes = std::move(pool->spares_.back());
      pool->spares_.pop_back();
      return PooledBuffer(std::move(bytes), pool);
    }
    ++pool->created_;
  }
  // Reserved after the lock is dropped, so an allocation does not hold up other takes and returns.
  ByteBuffer bytes;
  bytes.reserve(pool->new_capacity_);
  return PooledBuffer(std::move(bytes), pool);
}

void pooled_buffer_release(PooledBuffer buffer) { buffer.release(); }

}  // namespace orb::share
