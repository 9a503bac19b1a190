/*
 * Passes received chunks from the task that opens them to the one that writes them, through a
 * bounded queue that keeps their order. The submitter waits while the queue is full, which limits
 * how many opened chunks pile up.
 */
#include "orb/share/chunk/receive_pipeline.h"

#include <algorithm>

namespace orb::share {

std::pair<ReceivePipelineSubmitter, ReceivePipelineConsumer> receive_pipeline_new(
    std::size_t depth, std::shared_ptr<const ChunkOpenFn> open) {
  // A depth of 0 is raised to 1, so the queue has room for at least one outcome.
  auto [order_sender, order] = rt::bounded_queue<ReceiveOutcome>(std::max<std::size_t>(depth, 1));
  return {ReceivePipelineSubmitter(std::move(order_sender), std::move(open)),
          ReceivePipelineConsumer(std::move(order))};
}

boost::asio::awaitable<tl::expected<void, ShareError>> recv_pipeline_task(
    ReceivePipelineSubmitter& submitter, std::uint64_t seq, PooledBuffer chunk) {
  // A chunk that fails to open is queued as an outcome too. This call then still succeeds, and the
  // consumer meets the error in its place, after the chunks before it.
  ReceiveOutcome outcome = [&]() -> ReceiveOutcome {
    auto opened = (*submitter.open_)(seq, std::move(chunk));
    if (!opened) return tl::unexpected(std::move(opened.error()));
    return OpenedChunk{std::move(*opened), seq};
  }();
  // A refused outcome comes back in the error and its buffer goes back to the pool.
  if (!co_await submitter.order_.send(std::move(outcome))) {
    co_return tl::unexpected(
        ShareError::protocol("receive pipeline writer stopped before the chunk stream ended"));
  }
  co_return tl::expected<void, ShareError>{};
}

boost::asio::awaitable<tl::expected<std::optional<OpenedChunk>, ShareError>> recv_pipeline_finish(
    ReceivePipelineConsumer& consumer) {
  std::optional<ReceiveOutcome> outcome = std::move(consumer.ready_);
  // A moved-from optional still holds a value, so without the reset the next call would return
  // this outcome again.
  consumer.ready_.reset();
  if (!outcome) outcome = co_await consumer.order_.recv();
  // No outcome means the queue has closed and is drained, which is the normal end.
  if (!outcome) co_return std::optional<OpenedChunk>();
  if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));
  co_return std::optional<OpenedChunk>(std::move(**outcome));
}

bool recv_pipeline_ready(ReceivePipelineConsumer& consumer) {
  if (consumer.ready_) return true;
  auto next = consumer.order_.try_recv();
  // A closed queue counts as ready because recv_pipeline_finish then returns without waiting. An
  // outcome taken here is parked in ready_, which that function empties before it reads the queue,
  // so the order holds.
  if (!next) return next.error() == rt::QueueFailure::Closed;
  consumer.ready_ = std::move(*next);
  return true;
}

}  // namespace orb::share
