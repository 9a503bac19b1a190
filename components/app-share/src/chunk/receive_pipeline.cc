#include "orb/share/chunk/receive_pipeline.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orb::share {
namespace {

// The open job's one-shot reply: fills the chunk's slot; a slot nobody waits for any
// more drops the outcome, and with it the buffer, back into the pool.
struct SlotReply {
  rt::OneshotSender<ReceiveOutcome> sender;
  void operator()(ReceiveOutcome outcome) && { (void)sender.send(std::move(outcome)); }
};

}  // namespace

std::pair<ReceivePipelineSubmitter, ReceivePipelineConsumer> receive_pipeline_new(
    std::size_t depth, std::shared_ptr<const ChunkOpenFn> open, boost::asio::thread_pool& blocking) {
  auto [order_sender, order] = rt::bounded_queue<ReceiveSlot>(std::max<std::size_t>(depth, 1));
  return {ReceivePipelineSubmitter(std::move(order_sender), std::move(open), blocking),
          ReceivePipelineConsumer(std::move(order))};
}

boost::asio::awaitable<tl::expected<void, ShareError>> recv_pipeline_task(
    ReceivePipelineSubmitter& submitter, std::uint64_t seq, PooledBuffer chunk) {
  auto [slot_sender, slot] = rt::oneshot<ReceiveOutcome>();
  if (!co_await submitter.order_.send(std::move(slot))) {
    chunk.release();
    co_return tl::unexpected(
        ShareError::protocol("receive pipeline writer stopped before the chunk stream ended"));
  }
  ChunkOpenJob<SlotReply> job{std::move(chunk), submitter.open_, seq,
                              SlotReply{std::move(slot_sender)}};
  boost::asio::post(*submitter.blocking_,
                    [job = std::move(job)]() mutable { chunk_open_run(std::move(job)); });
  co_return tl::expected<void, ShareError>{};
}

boost::asio::awaitable<tl::expected<std::optional<OpenedChunk>, ShareError>> recv_pipeline_finish(
    ReceivePipelineConsumer& consumer) {
  auto slot = co_await consumer.order_.recv();
  if (!slot) co_return std::optional<OpenedChunk>();
  auto outcome = co_await slot->recv();
  if (!outcome) {
    co_return tl::unexpected(
        ShareError::protocol("receive pipeline worker died before decoding a chunk"));
  }
  if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));
  co_return std::optional<OpenedChunk>(std::move(**outcome));
}

}  // namespace orb::share
