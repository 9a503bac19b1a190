// The receive pipeline: chunks come back opened in the order they went in, a chunk that
// does not open keeps its place as its failure, and recv_pipeline_ready tells the writer
// without waiting whether the next one is there, so that it can take a run of ready
// chunks and no more.
#include "orb/share/chunk/receive_pipeline.h"

#include <gtest/gtest.h>

#include <optional>

#include "coroutine_run.h"

namespace orb::share {
namespace {

using testing::run_to_end;

// What `drive` observed, checked after the coroutine has ended. The flags start at the value the
// test rejects, so one that is left unset fails.
struct Seen {
  bool ready_before_any = true;
  bool ready_once_queued = false;
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> opened_sequences;
  std::optional<ShareError> failure;
  std::size_t failure_at = 0;
  bool ready_at_end = false;
  bool ended = false;
};

// The submitter comes as a reference to an optional so that this coroutine can destroy it midway,
// which is how the stream is ended. The referenced objects must outlive the run.
boost::asio::awaitable<Seen> drive(std::optional<ReceivePipelineSubmitter>& submitter,
                                   ReceivePipelineConsumer& consumer,
                                   const std::shared_ptr<ChunkBufferPool>& pool) {
  Seen seen;
  seen.ready_before_any = recv_pipeline_ready(consumer);
  // All four chunks are submitted before any is taken, so the pipeline, made with 4, must accept
  // them with nobody consuming.
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    PooledBuffer chunk = chunk_buffer_pool_take(pool);
    chunk.bytes().assign(1, static_cast<std::uint8_t>(seq));
    auto queued = co_await recv_pipeline_task(*submitter, seq, std::move(chunk));
    EXPECT_TRUE(queued);
  }
  seen.ready_once_queued = recv_pipeline_ready(consumer);
  // Readiness is asked before each finish, the failed chunk's included: a failure counts as an
  // answer that is there. The loop goes on after it, since chunk 3 must still come.
  for (int call = 0; call < 4; ++call) {
    EXPECT_TRUE(recv_pipeline_ready(consumer)) << "call " << call;
    auto next = co_await recv_pipeline_finish(consumer);
    if (!next) {
      seen.failure = next.error();
      seen.failure_at = seen.order.size();
    } else if (*next) {
      seen.order.push_back((*next)->buffer.data()[0]);
      seen.opened_sequences.push_back((*next)->sequence);
    }
  }
  // With the submitter gone no fifth chunk can come, so the finish below gets an end instead of
  // waiting for one.
  submitter.reset();
  seen.ready_at_end = recv_pipeline_ready(consumer);
  auto last = co_await recv_pipeline_finish(consumer);
  // The end is a success without a chunk, which is distinct from an error.
  seen.ended = last && !*last;
  co_return seen;
}

TEST(ReceivePipelineTest, ChunksComeBackOpenedInOrderFailuresKeepTheirPlace) {
  auto pool = ChunkBufferPool::create(8, 16, 32);
  auto open = std::make_shared<const ChunkOpenFn>(
      [](std::uint64_t seq, PooledBuffer chunk) -> tl::expected<PooledBuffer, ShareError> {
        // Returning here destroys the chunk passed by value, which gives its buffer back to the
        // pool.
        if (seq == 2) return tl::unexpected(ShareError::protocol("chunk 2 does not open"));
        chunk.bytes().push_back(0xEE);  // opened
        return chunk;
      });
  auto ends = receive_pipeline_new(4, open);
  std::optional<ReceivePipelineSubmitter> submitter(std::move(ends.first));
  const Seen seen = run_to_end(drive(submitter, ends.second, pool));

  EXPECT_FALSE(seen.ready_before_any);
  EXPECT_TRUE(seen.ready_once_queued);
  // The first byte of each buffer was set to its sequence at submission, so this checks the
  // contents and the next line checks the label they came with.
  EXPECT_EQ(seen.order, (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(seen.opened_sequences, (std::vector<std::uint64_t>{0, 1, 3}));
  ASSERT_TRUE(seen.failure.has_value());
  EXPECT_EQ(*seen.failure, ShareError::protocol("chunk 2 does not open"));
  EXPECT_EQ(seen.failure_at, 2u) << "after chunks 0 and 1, before chunk 3";
  EXPECT_TRUE(seen.ready_at_end) << "an ended pipeline answers at once";
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(pool->spare_count(), pool->created_count()) << "every buffer back in the pool";
}

TEST(ReceivePipelineTest, ASubmitAfterTheWriterIsGoneFailsAndGivesTheBufferBack) {
  auto pool = ChunkBufferPool::create(8, 16, 32);
  auto open = std::make_shared<const ChunkOpenFn>(
      [](std::uint64_t, PooledBuffer chunk) -> tl::expected<PooledBuffer, ShareError> {
        return chunk;
      });
  // Both ends are made inside the coroutine, and the consumer is destroyed at the close of the
  // inner braces, before the submit.
  auto body = [&]() -> boost::asio::awaitable<tl::expected<void, ShareError>> {
    auto ends = receive_pipeline_new(2, open);
    ReceivePipelineSubmitter submitter = std::move(ends.first);
    { ReceivePipelineConsumer gone = std::move(ends.second); }
    PooledBuffer chunk = chunk_buffer_pool_take(pool);
    chunk.bytes().assign(1, 0);
    co_return co_await recv_pipeline_task(submitter, 0, std::move(chunk));
  };
  const auto submitted = run_to_end(body());
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error(), ShareError::protocol(
                                   "receive pipeline writer stopped before the chunk stream ended"));
  // One buffer was taken in all, so one spare means that the refused chunk was released and not
  // kept by the pipeline.
  EXPECT_EQ(pool->spare_count(), 1u);
}

}  // namespace
}  // namespace orb::share
