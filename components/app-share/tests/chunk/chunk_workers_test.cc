/*
 * Checks chunk_prepare_run(), which compresses a job's chunk if asked, seals it if a seal is
 * given, and passes the prepared chunk or an error to the job's reply. The first tests run one job
 * on the test thread with a reply that stores the outcome, so it can be read right after the call.
 * The last runs many jobs on four threads and takes their results in order through futures. The
 * pool's counters show whether buffers were returned and reused.
 */
#include "orb/share/chunk/chunk_workers.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace orb::share {
namespace {

using PrepareOutcome = tl::expected<PreparedChunk, ShareError>;

// A one-shot reply that keeps what it was given.
struct Capture {
  // Points to an optional owned by the test, because the reply itself is moved into the job. A
  // slot that is still empty afterwards means that no reply was made.
  std::optional<PrepareOutcome>* slot;
  void operator()(PrepareOutcome outcome) && { slot->emplace(std::move(outcome)); }
};

// The bytes repeat 0 to 6, so they compress well and the value at an index is easy to predict:
// index 8 holds 8 % 7 = 1.
PooledBuffer chunk_with(const std::shared_ptr<ChunkBufferPool>& pool, std::size_t size) {
  auto chunk = chunk_buffer_pool_take(pool);
  for (std::size_t i = 0; i < size; ++i) chunk.bytes().push_back(static_cast<std::uint8_t>(i % 7));
  return chunk;
}

// XOR with the same sequence undoes itself, so a test can unseal by removing the last byte and
// applying it again. The counter is changed without a lock and through a plain pointer, so it must
// outlive the function and stay on one thread.
std::shared_ptr<const ChunkSealFn> xor_seal(int* calls) {
  return std::make_shared<const ChunkSealFn>(
      [calls](std::uint64_t sequence, ByteBuffer& bytes) -> tl::expected<void, ShareError> {
        ++*calls;
        for (auto& byte : bytes) byte ^= static_cast<std::uint8_t>(sequence);
        bytes.push_back(0xAA);  // a tag
        return {};
      });
}

TEST(ChunkWorkers, UncompressedUnsealedChunkPassesThroughUncopied) {
  auto pool = ChunkBufferPool::create(4, 4096, 8192);
  auto chunk = chunk_with(pool, 100);
  // Noted before the chunk is moved into the job, to be compared with the buffer that comes out.
  const auto* storage = chunk.data();
  std::optional<PrepareOutcome> outcome;
  chunk_prepare_run(ChunkPrepareJob<Capture>{std::move(chunk), pool, nullptr, 3, 100,
                                             Capture{&outcome}, Compression::None});
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ((*outcome)->buffer.data(), storage);
  EXPECT_EQ((*outcome)->buffer.size(), 100u);
  EXPECT_EQ((*outcome)->sequence, 3u);
}

TEST(ChunkWorkers, CompressedChunkIsSealedAndKeepsItsPlainLength) {
  auto pool = ChunkBufferPool::create(4, 1 << 16, 1 << 17);
  int seal_calls = 0;
  std::optional<PrepareOutcome> outcome;
  chunk_prepare_run(ChunkPrepareJob<Capture>{chunk_with(pool, 50000), pool, xor_seal(&seal_calls),
                                             5, 50000, Capture{&outcome}, Compression::Zstd});
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(seal_calls, 1);
  EXPECT_EQ((*outcome)->plain_len, 50000u);
  // This is a copy, so the outcome's buffer stays as it was. The tag has to come off before
  // decompression, as ZSTD_decompress rejects stray bytes after a frame; the XOR with 5 matches
  // the job's sequence.
  auto bytes = (*outcome)->buffer.bytes();
  ASSERT_EQ(bytes.back(), 0xAA);
  bytes.pop_back();
  for (auto& byte : bytes) byte ^= 5;
  std::vector<std::uint8_t> plain(50000);
  EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), bytes.data(), bytes.size()), 50000u);
  EXPECT_EQ(plain[8], 1);
  // The compressed output is still held by outcome, so the single spare can only be the buffer
  // that held the plaintext.
  EXPECT_EQ(pool->spare_count(), 1u) << "the plaintext chunk went back to the pool";
}

// Writes one byte before failing, so the destination is no longer empty when the job has to give
// it back.
tl::expected<void, ShareError> failing_compressor(Compression, std::span<const std::uint8_t>,
                                                  ByteBuffer& destination) {
  destination.push_back(1);
  return tl::make_unexpected(ShareError::protocol("zstd compression failed: Allocation error"));
}

TEST(ChunkWorkers, FailedCompressionRepliesTheErrorAndNeverSeals) {
  auto pool = ChunkBufferPool::create(4, 1024, 4096);
  int seal_calls = 0;
  std::optional<PrepareOutcome> outcome;
  chunk_prepare_run(ChunkPrepareJob<Capture>{chunk_with(pool, 10), pool, xor_seal(&seal_calls), 0,
                                             10, Capture{&outcome}, Compression::Zstd},
                    failing_compressor);
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error().display(), "protocol error: zstd compression failed: Allocation error");
  EXPECT_EQ(seal_calls, 0);
  // The outcome holds just an error, so both the source chunk and the compressor's destination
  // must be spares by now.
  EXPECT_EQ(pool->spare_count(), 2u) << "both buffers returned";
}

TEST(ChunkWorkers, FailedSealRepliesItsErrorUnchanged) {
  auto pool = ChunkBufferPool::create(4, 1024, 4096);
  // Compression succeeds here and the seal is what fails, so this covers the exit after a finished
  // compressed buffer exists.
  auto seal = std::make_shared<const ChunkSealFn>(
      [](std::uint64_t, ByteBuffer&) -> tl::expected<void, ShareError> {
        return tl::make_unexpected(ShareError::crypto("encryption failed"));
      });
  std::optional<PrepareOutcome> outcome;
  chunk_prepare_run(ChunkPrepareJob<Capture>{chunk_with(pool, 10), pool, seal, 0, 10,
                                             Capture{&outcome}, Compression::Zstd});
  ASSERT_TRUE(outcome && !outcome->has_value());
  // Compares the whole error and not just its text, so wrapping it in another kind would fail the
  // test.
  EXPECT_EQ(outcome->error(), ShareError::crypto("encryption failed"));
  EXPECT_EQ(pool->spare_count(), 2u);
}

}  // namespace
}  // namespace orb::share

namespace orb::share {
namespace {

// A send pipeline in miniature: jobs run on several threads in any order,
// their replies are queued in chunk order behind a bound, and the consumer
// takes them in that order. Chunks are sealed in place without compression,
// so at most the queued chunks and the one being read are alive at once, and
// the pool never needs more buffers than that, however many chunks pass.
TEST(ChunkWorkers, OutOfOrderJobsAreConsumedInSequenceWithoutNewBuffers) {
  constexpr std::size_t kQueueBound = 8;
  constexpr std::uint64_t kChunks = 400;
  constexpr std::size_t kChunkSize = 16 * 1024;
  auto pool = ChunkBufferPool::for_pipeline(kQueueBound, kChunkSize);
  int seal_calls = 0;
  // All four workers call the same seal function, so its counter needs a lock.
  std::mutex seal_mutex;
  auto seal = std::make_shared<const ChunkSealFn>(
      [&](std::uint64_t, ByteBuffer& bytes) -> tl::expected<void, ShareError> {
        std::lock_guard lock(seal_mutex);
        ++seal_calls;
        bytes.push_back(0);
        return {};
      });

  struct PromiseReply {
    // Shared ownership keeps the promise alive while its job waits in the queue, after the
    // producing loop has dropped its own handle.
    std::shared_ptr<std::promise<PrepareOutcome>> promise;
    void operator()(PrepareOutcome outcome) && { promise->set_value(std::move(outcome)); }
  };
  std::mutex jobs_mutex;
  std::condition_variable jobs_ready;
  std::deque<ChunkPrepareJob<PromiseReply>> jobs;
  bool done = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      // A different seed per worker gives each its own delays of up to 299 microseconds, so jobs
      // tend to finish out of order.
      std::mt19937 jitter(static_cast<unsigned>(i));
      while (true) {
        std::unique_lock lock(jobs_mutex);
        jobs_ready.wait(lock, [&] { return done || !jobs.empty(); });
        // After the wait, an empty queue means that done is set. Testing the queue and not the
        // flag lets workers finish the jobs still waiting before they exit.
        if (jobs.empty()) return;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        // Unlocked before the delay and the work, or the workers would run one job at a time.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(jitter() % 300));
        chunk_prepare_run(std::move(job));
      }
    });
  }

  // Futures are queued in sequence order, so get() on the front waits for that chunk even when
  // later ones are ready.
  std::deque<std::future<PrepareOutcome>> in_flight;
  std::uint64_t next_expected = 0;
  // The outcome is local, so its buffer returns to the pool when the lambda ends. A failed ASSERT
  // leaves just the lambda, and next_expected then falls behind, which the final count also shows.
  auto consume_one = [&] {
    auto outcome = in_flight.front().get();
    in_flight.pop_front();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->sequence, next_expected++);
    EXPECT_EQ(outcome->plain_len, kChunkSize);
    EXPECT_EQ(outcome->buffer.size(), kChunkSize + 1) << "sealed in place";
  };
  for (std::uint64_t sequence = 0; sequence < kChunks; ++sequence) {
    // Consuming comes before taking the next chunk, so a buffer is back in the pool in time to be
    // reused; the other order would need one more.
    if (in_flight.size() == kQueueBound) consume_one();
    auto chunk = chunk_with(pool, kChunkSize);
    auto promise = std::make_shared<std::promise<PrepareOutcome>>();
    in_flight.push_back(promise->get_future());
    {
      std::lock_guard lock(jobs_mutex);
      jobs.push_back(ChunkPrepareJob<PromiseReply>{std::move(chunk), pool, seal, sequence, kChunkSize,
                                                   PromiseReply{promise}, Compression::None});
    }
    jobs_ready.notify_one();
  }
  while (!in_flight.empty()) consume_one();
  {
    // Setting the flag under the lock keeps a worker from missing the wakeup between checking the
    // condition and going to sleep.
    std::lock_guard lock(jobs_mutex);
    done = true;
  }
  jobs_ready.notify_all();
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(next_expected, kChunks);
  // Read without the lock, which is fine once every worker has been joined.
  EXPECT_EQ(seal_calls, static_cast<int>(kChunks));
  EXPECT_LE(pool->created_count(), kQueueBound + 1) << "no buffer is allocated per chunk";
}

}  // namespace
}  // namespace orb::share
