// The receive pipeline of a byte-stream file: the chunks the reader takes off the stream
// are opened (decrypted, then decompressed when the file is) on the blocking pool,
// several at once, and handed back strictly in the order they were handed in. An order
// queue of W result slots holds the reader back: at most W slots wait in it, plus the
// one the consuming end is waiting on, so at most W + 1 chunks are opening or waiting
// opened at any time. Every job runs chunk_open over the file's pool, so a running
// pipeline allocates no chunk buffer in steady state.
//
// A job whose slot nobody waits for any more (the consuming end gone) still finishes on
// the pool; its result is dropped and its buffer goes back to the pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "orb/rt/oneshot.h"
#include "orb/rt/queue.h"
#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/chunk/chunk_workers.h"
#include "orb/share/core/share_error.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::share {

using ReceiveOutcome = tl::expected<OpenedChunk, ShareError>;
using ReceiveSlot = rt::OneshotReceiver<ReceiveOutcome>;

// The submitting end, held by the reader; dropping it lets the consuming end drain and
// then end.
class ReceivePipelineSubmitter {
 public:
  ReceivePipelineSubmitter(rt::BoundedSender<ReceiveSlot> order,
                           std::shared_ptr<const ChunkOpenFn> open,
                           boost::asio::thread_pool& blocking)
      : order_(std::move(order)), open_(std::move(open)), blocking_(&blocking) {}

 private:
  friend boost::asio::awaitable<tl::expected<void, ShareError>> recv_pipeline_task(
      ReceivePipelineSubmitter& submitter, std::uint64_t seq, PooledBuffer chunk);

  rt::BoundedSender<ReceiveSlot> order_;
  std::shared_ptr<const ChunkOpenFn> open_;
  boost::asio::thread_pool* blocking_;
};

// The consuming end, held by the writer.
class ReceivePipelineConsumer {
 public:
  explicit ReceivePipelineConsumer(rt::QueueReceiver<ReceiveSlot> order)
      : order_(std::move(order)) {}

 private:
  friend boost::asio::awaitable<tl::expected<std::optional<OpenedChunk>, ShareError>>
  recv_pipeline_finish(ReceivePipelineConsumer& consumer);
  friend bool recv_pipeline_ready(ReceivePipelineConsumer& consumer);

  rt::QueueReceiver<ReceiveSlot> order_;
  // The next slot, taken off the queue by recv_pipeline_ready before its job finished.
  std::optional<ReceiveSlot> next_;
  // Its outcome, once recv_pipeline_ready found it there.
  std::optional<ReceiveOutcome> ready_;
};

// The two ends of a new pipeline of depth W (0 counts as 1) whose jobs run `open` on
// `blocking`.
std::pair<ReceivePipelineSubmitter, ReceivePipelineConsumer> receive_pipeline_new(
    std::size_t depth, std::shared_ptr<const ChunkOpenFn> open, boost::asio::thread_pool& blocking);

// Queues chunk `seq` for opening, waiting while W results are pending. The consuming end
// gone: Protocol "receive pipeline writer stopped before the chunk stream ended", and
// the chunk goes back to its pool.
boost::asio::awaitable<tl::expected<void, ShareError>> recv_pipeline_task(
    ReceivePipelineSubmitter& submitter, std::uint64_t seq, PooledBuffer chunk);

// The next opened chunk in submission order, or that chunk's failure; none once the
// submitting end is gone and every slot was taken. A job that ended without a result:
// Protocol "receive pipeline worker died before decoding a chunk".
boost::asio::awaitable<tl::expected<std::optional<OpenedChunk>, ShareError>> recv_pipeline_finish(
    ReceivePipelineConsumer& consumer);

// Whether recv_pipeline_finish would answer now, without waiting: the next chunk is
// opened (or failed), or the pipeline has ended. Lets the writer take every chunk that
// is ready in one go.
bool recv_pipeline_ready(ReceivePipelineConsumer& consumer);

}  // namespace orb::share
