// The receive pipeline of a byte-stream file: the chunks the reader takes off the
// stream are opened (decrypted, then decompressed when the file is) by the reader
// itself, on the connection's own thread, as each arrives, and handed to the writer
// strictly in the order they were handed in. Opening a chunk costs less than the trip to
// the blocking pool and back that a job of its own would take (two threads woken per
// chunk), and it overlaps with the writer's hashing and writing of the chunks before it.
// An order queue of W opened chunks holds the reader back: at most W wait, plus the one
// being opened and the run being written. Opening works over the file's pool, so a
// running pipeline allocates no chunk buffer in steady state.
//
// A chunk that does not open takes its place in the order as its failure: the writer
// still gets every chunk before it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "orb/rt/queue.h"
#include "orb/share/chunk/chunk_buffer_pool.h"
#include "orb/share/chunk/chunk_workers.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

using ReceiveOutcome = tl::expected<OpenedChunk, ShareError>;

// The submitting end, held by the reader; dropping it lets the consuming end drain and
// then end.
class ReceivePipelineSubmitter {
 public:
  ReceivePipelineSubmitter(rt::BoundedSender<ReceiveOutcome> order,
                           std::shared_ptr<const ChunkOpenFn> open)
      : order_(std::move(order)), open_(std::move(open)) {}

 private:
  friend boost::asio::awaitable<tl::expected<void, ShareError>> recv_pipeline_task(
      ReceivePipelineSubmitter& submitter, std::uint64_t seq, PooledBuffer chunk);

  rt::BoundedSender<ReceiveOutcome> order_;
  std::shared_ptr<const ChunkOpenFn> open_;
};

// The consuming end, held by the writer.
class ReceivePipelineConsumer {
 public:
  explicit ReceivePipelineConsumer(rt::QueueReceiver<ReceiveOutcome> order)
      : order_(std::move(order)) {}

 private:
  friend boost::asio::awaitable<tl::expected<std::optional<OpenedChunk>, ShareError>>
  recv_pipeline_finish(ReceivePipelineConsumer& consumer);
  friend bool recv_pipeline_ready(ReceivePipelineConsumer& consumer);

  rt::QueueReceiver<ReceiveOutcome> order_;
  // The next outcome, taken off the queue by recv_pipeline_ready.
  std::optional<ReceiveOutcome> ready_;
};

// The two ends of a new pipeline of depth W (0 counts as 1) that opens chunks with
// `open`.
std::pair<ReceivePipelineSubmitter, ReceivePipelineConsumer> receive_pipeline_new(
    std::size_t depth, std::shared_ptr<const ChunkOpenFn> open);

// Opens chunk `seq` and queues it (or its failure), waiting while W are queued. The
// consuming end gone: Protocol "receive pipeline writer stopped before the chunk stream
// ended", and the chunk goes back to its pool.
boost::asio::awaitable<tl::expected<void, ShareError>> recv_pipeline_task(
    ReceivePipelineSubmitter& submitter, std::uint64_t seq, PooledBuffer chunk);

// The next opened chunk in submission order, or that chunk's failure; none once the
// submitting end is gone and every chunk was taken.
boost::asio::awaitable<tl::expected<std::optional<OpenedChunk>, ShareError>> recv_pipeline_finish(
    ReceivePipelineConsumer& consumer);

// Whether recv_pipeline_finish would answer now, without waiting: the next chunk (or
// its failure) is queued, or the pipeline has ended. Lets the writer take every chunk that
// is ready in one go.
bool recv_pipeline_ready(ReceivePipelineConsumer& consumer);

}  // namespace orb::share
