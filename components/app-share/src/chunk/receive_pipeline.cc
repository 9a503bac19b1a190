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
  std::optional<ReceiveOutcome> outcome = std::move(consumer.ready_);
  consumer.ready_.reset();
  if (!outcome) {
    std::optional<ReceiveSlot> slot = std::move(consumer.next_);
    consumer.next_.reset();
    if (!slot) slot = co_await consumer.order_.recv();
    if (!slot) co_return std::optional<OpenedChunk>();
    auto received = co_await slot->recv();
    if (!received) {
      co_return tl::unexpected(
          ShareError::protocol("receive pipeline worker died before decoding a chunk"));
    }
    outcome = std::move(*received);
  }
  if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));
  co_return std::optional<OpenedChunk>(std::move(**outcome));
}

bool recv_pipeline_ready(ReceivePipelineConsumer& consumer) {
  if (consumer.ready_) return true;
  if (!consumer.next_) {
    auto slot = consumer.order_.try_recv();
    if (!slot) return slot.error() == rt::QueueFailure::Closed;
    consumer.next_ = std::move(*slot);
  }
  auto outcome = consumer.next_->try_recv();
  if (outcome) {
    consumer.ready_ = std::move(*outcome);
    consumer.next_.reset();
    return true;
  }
  // A job gone without a result is as final as one with it.
  return outcome.error().kind == rt::OneshotError::Kind::SenderGone;
}

}  // namespace orb::share
