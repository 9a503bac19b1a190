/*
 * Checks the pool through take, release and its counters: spares come back empty and last in,
 * first out, oversized or surplus buffers are dropped, and a buffer keeps its pool alive. create()
 * takes the spare limit, the capacity of a fresh buffer and the largest capacity kept, in that
 * order. for_pipeline() derives the same three from a queue length and a chunk size.
 */
#include "orb/share/chunk/chunk_buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orb::share {
namespace {

TEST(ChunkBufferPool, TakeReusesTheMostRecentlyReturnedSpare) {
  auto pool = ChunkBufferPool::create(4, 64, 256);
  auto first = chunk_buffer_pool_take(pool);
  auto second = chunk_buffer_pool_take(pool);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_GE(first.bytes().capacity(), 64u);
  first.bytes().resize(10);
  const auto* first_storage = first.data();
  const auto* second_storage = second.data();
  // second goes back before first, so first ends up as the newest spare and must be the next one
  // taken.
  pooled_buffer_release(std::move(second));
  pooled_buffer_release(std::move(first));
  EXPECT_EQ(pool->spare_count(), 2u);

  auto again = chunk_buffer_pool_take(pool);
  EXPECT_EQ(again.data(), first_storage) << "last returned, first taken";
  EXPECT_EQ(again.size(), 0u) << "a returned buffer comes back empty";
  auto then = chunk_buffer_pool_take(pool);
  EXPECT_EQ(then.data(), second_storage);
  EXPECT_EQ(pool->spare_count(), 0u);
}

TEST(ChunkBufferPool, KeepsNoOversizedBuffersAndNoMoreThanItsLimit) {
  auto pool = ChunkBufferPool::create(2, 16, 100);
  {
    auto big = chunk_buffer_pool_take(pool);
    // Growing to 101 bytes pushes the capacity past the limit of 100, so the pool must drop this
    // buffer.
    big.bytes().resize(101);
  }  // destroyed: released like an explicit release
  EXPECT_EQ(pool->spare_count(), 0u);

  std::vector<PooledBuffer> held;
  for (int i = 0; i < 5; ++i) held.push_back(chunk_buffer_pool_take(pool));
  // Destroys five buffers at once; two fill the spare limit and the other three must be freed.
  held.clear();
  EXPECT_EQ(pool->spare_count(), 2u);
}

TEST(ChunkBufferPool, PipelineSizesFollowTheChunkSize) {
  // Spares are the queue length plus 2, so 8 gives 10 and 0 gives 2. Fresh capacity is the chunk
  // size plus 144, except that a 4194304-byte chunk gets no extra. The kept limit is twice the
  // fresh capacity in each row: 2 * (4194160 + 144) = 2 * 4194160 + 288.
  const struct {
    std::size_t queue, chunk, spares, fresh, kept;
  } cases[] = {
      {8, 1048576, 10, 1048576 + 144, 2 * 1048576 + 288},
      {8, 4194304, 10, 4194304, 2 * 4194160 + 288},
      {0, 16384, 2, 16384 + 144, 2 * 16384 + 288},
  };
  for (const auto& c : cases) {
    auto pool = ChunkBufferPool::for_pipeline(c.queue, c.chunk);
    EXPECT_EQ(pool->max_spares(), c.spares);
    EXPECT_EQ(pool->new_capacity(), c.fresh);
    EXPECT_EQ(pool->max_kept_capacity(), c.kept);
  }
}

TEST(ChunkBufferPool, BuffersOutliveTheirCreatorsHandle) {
  auto pool = ChunkBufferPool::create(1, 8, 64);
  auto buffer = chunk_buffer_pool_take(pool);
  // A weak pointer watches the pool without owning it, so it expires once the buffer drops the
  // last reference.
  std::weak_ptr<ChunkBufferPool> watch = pool;
  pool.reset();
  EXPECT_FALSE(watch.expired()) << "the buffer holds the pool";
  buffer.release();
  EXPECT_TRUE(watch.expired());
}

TEST(ChunkBufferPool, ManyThreadsTakeAndReturn) {
  auto pool = ChunkBufferPool::create(8, 256, 1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool] {
      for (int i = 0; i < 2000; ++i) {
        auto buffer = chunk_buffer_pool_take(pool);
        buffer.bytes().assign(100, static_cast<std::uint8_t>(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pool->spare_count(), 8u);
}

}  // namespace
}  // namespace orb::share
