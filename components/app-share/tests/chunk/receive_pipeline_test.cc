// The receive pipeline on a real blocking pool: chunks come back in the order they went
// in, and recv_pipeline_ready tells the writer without waiting whether the next one is
// there, so that it can take a run of ready chunks and no more.
#include "orb/share/chunk/receive_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "coroutine_run.h"

namespace orb::share {
namespace {

using testing::run_to_end;

// Polls the non-waiting check for a while: the job that makes it true runs on the pool.
bool becomes_ready(ReceivePipelineConsumer& consumer) {
  for (int i = 0; i < 400; ++i) {
    if (recv_pipeline_ready(consumer)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Seen {
  bool ready_while_first_held = true;
  std::vector<std::uint64_t> order;
  std::optional<ShareError> failure;
  bool ready_at_end = false;
  bool ended = false;
};

boost::asio::awaitable<Seen> drive(std::optional<ReceivePipelineSubmitter>& submitter,
                                   ReceivePipelineConsumer& consumer,
                                   const std::shared_ptr<ChunkBufferPool>& pool,
                                   std::promise<void>& release_first) {
  Seen seen;
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    PooledBuffer chunk = chunk_buffer_pool_take(pool);
    chunk.bytes().assign(1, static_cast<std::uint8_t>(seq));
    auto queued = co_await recv_pipeline_task(*submitter, seq, std::move(chunk));
    EXPECT_TRUE(queued);
  }
  // Chunk 1 may be opened already; chunk 0 is not, and it comes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  seen.ready_while_first_held = recv_pipeline_ready(consumer);
  release_first.set_value();
  for (int call = 0; call < 4; ++call) {
    if (call > 0) {
      EXPECT_TRUE(becomes_ready(consumer)) << "call " << call;
    }
    auto next = co_await recv_pipeline_finish(consumer);
    if (!next) {
      seen.failure = next.error();
    } else if (*next) {
      seen.order.push_back((*next)->buffer.data()[0]);
    }
  }
  submitter.reset();
  seen.ready_at_end = recv_pipeline_ready(consumer);
  auto last = co_await recv_pipeline_finish(consumer);
  seen.ended = last && !*last;
  co_return seen;
}

TEST(ReceivePipelineTest, ReadyOnlyWhenTheNextChunkInOrderIsOpenedFailuresKeepTheirPlace) {
  boost::asio::thread_pool blocking(3);
  auto pool = ChunkBufferPool::create(8, 16, 32);
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  auto open = std::make_shared<const ChunkOpenFn>(
      [first_released](std::uint64_t seq,
                       PooledBuffer chunk) -> tl::expected<PooledBuffer, ShareError> {
        if (seq == 0) first_released.wait();
        if (seq == 2) return tl::unexpected(ShareError::protocol("chunk 2 does not open"));
        return chunk;
      });
  auto ends = receive_pipeline_new(4, open, blocking);
  std::optional<ReceivePipelineSubmitter> submitter(std::move(ends.first));
  const Seen seen = run_to_end(drive(submitter, ends.second, pool, release_first));
  blocking.join();

  EXPECT_FALSE(seen.ready_while_first_held);
  EXPECT_EQ(seen.order, (std::vector<std::uint64_t>{0, 1, 3}));
  ASSERT_TRUE(seen.failure.has_value());
  EXPECT_EQ(*seen.failure, ShareError::protocol("chunk 2 does not open"));
  EXPECT_TRUE(seen.ready_at_end) << "an ended pipeline answers at once";
  EXPECT_TRUE(seen.ended);
}

}  // namespace
}  // namespace orb::share
