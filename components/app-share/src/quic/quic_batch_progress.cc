/*
 * Adds up the progress of a batch's files, each on a stream of its own, into the one progress
 * value of the transfer. A file's channel hands its values to a relay, which stores the counters
 * in that file's slot, moves the batch sums by the difference and then publishes for the batch.
 * Plain count updates are merged into one pending publish on the strand, while other states go out
 * at once. The finished flag of the table closes this path: after the first ending nothing more is
 * published through it.
 */
#include "orb/share/quic/quic_batch_progress.h"

#include <boost/asio/post.hpp>
#include <chrono>

namespace orb::share {
namespace {

bool ends_the_batch(proto::TransferState::Kind kind) {
  using Kind = proto::TransferState::Kind;
  return kind == Kind::Completed || kind == Kind::Failed || kind == Kind::Cancelled;
}

}  // namespace

std::shared_ptr<BatchProgressTable> share_batch_slots_new(
    const proto::Uuid& transfer_id, ProgressSender progress, std::size_t file_count,
    std::uint64_t total_bytes, std::uint64_t total_chunks, rt::Clock::time_point started,
    const rt::Clock& clock) {
  return std::make_shared<BatchProgressTable>(transfer_id, std::move(progress), file_count,
                                              total_bytes, total_chunks, started, clock);
}

// The table keeps a pointer to the caller's sender, so that sender must outlive every publish;
// setting finished before it goes away is what stops later ones.
std::shared_ptr<BatchProgressTable> share_batch_slots_borrowing(
    const proto::Uuid& transfer_id, ProgressSender& borrowed, std::size_t file_count,
    std::uint64_t total_bytes, std::uint64_t total_chunks, rt::Clock::time_point started,
    const rt::Clock& clock) {
  return std::make_shared<BatchProgressTable>(transfer_id, &borrowed, file_count, total_bytes,
                                              total_chunks, started, clock);
}

// The batch sums follow without adding up all slots. If a slot falls from 100 to 40, the exchange
// returns 100, the sum grows by 40 - 100 modulo 2^64, and a sum of 300 becomes 240. An index
// outside the table is ignored.
void batch_slot_store(BatchProgressTable& table, std::size_t file_index,
                      const BatchSlotCounters& counters) {
  if (file_index >= table.slot_count) return;
  BatchSlot& slot = table.slots[file_index];
  // Unsigned wrap-around makes a smaller value subtract from the sum.
  const auto move = [](std::atomic<std::uint64_t>& held, std::atomic<std::uint64_t>& sum,
                       std::uint64_t value) {
    const std::uint64_t before = held.exchange(value, std::memory_order_relaxed);
    sum.fetch_add(value - before, std::memory_order_relaxed);
  };
  move(slot.bytes_transferred, table.sum.bytes_transferred, counters.bytes_transferred);
  move(slot.bytes_confirmed, table.sum.bytes_confirmed, counters.bytes_confirmed);
  move(slot.chunks_acked, table.sum.chunks_acked, counters.chunks_acked);
}

// Fills a batch value from the sums and sends it. Once finished is set, later states of any kind
// are dropped, so a late count cannot follow the ending.
void quic_progress_publish(BatchProgressTable& table, proto::TransferState state) {
  if (ends_the_batch(state.kind)) {
    // Only the first ending publishes, however many files end at once.
    if (table.finished.exchange(true, std::memory_order_relaxed)) return;
  } else if (table.finished.load(std::memory_order_relaxed)) {
    return;
  }
  TransferProgress value;
  value.bytes_transferred = table.sum.bytes_transferred.load(std::memory_order_relaxed);
  value.bytes_confirmed = table.sum.bytes_confirmed.load(std::memory_order_relaxed);
  value.chunks_acked = table.sum.chunks_acked.load(std::memory_order_relaxed);
  value.state = std::move(state);
  value.elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(table.clock->now() - table.started);
  // The rate comes from the batch's bytes and its whole running time, not from one file's.
  const RateAndEta rate =
      transfer_rate_and_eta(value.bytes_transferred, table.total_bytes, value.elapsed);
  value.remaining = rate.remaining;
  value.speed_bps = rate.speed_bps;
  value.transfer_id = table.transfer_id;
  value.total_bytes = table.total_bytes;
  value.total_chunks = table.total_chunks;
  // Every other state goes out as it comes; a value that only moves the counts waits for
  // the interval, as the byte-stream batch's do.
  if (value.state.kind == proto::TransferState::Kind::Transferring) {
    batch_progress_send(table.channel(), std::move(value));
  } else {
    table.channel().send(std::move(value));
  }
}

std::function<void(const TransferProgress&)> quic_file_progress_relay(
    std::shared_ptr<BatchProgressTable> table, std::size_t file_index,
    boost::asio::any_io_executor strand) {
  return [table = std::move(table), file_index,
          strand = std::move(strand)](const TransferProgress& value) {
    batch_slot_store(*table, file_index,
                     {value.bytes_transferred, value.bytes_confirmed, value.chunks_acked});
    if (value.state.kind != proto::TransferState::Kind::Transferring) {
      // Published on the caller's own thread of execution, not through the strand. An ending state
      // here ends the whole batch, not just this file.
      quic_progress_publish(*table, value.state);
      return;
    }
    // Whoever finds it posted leaves its counters to that publish; taking the flag back
    // makes the publish see every slot stored before it was set.
    if (table->transferring_posted.exchange(true)) return;
    boost::asio::post(strand, [table] {
      // The flag is cleared before the sums are read: a value stored after that posts a new
      // publish, so its counts are not left waiting for a later one.
      table->transferring_posted.exchange(false);
      quic_progress_publish(*table,
                            proto::TransferState{proto::TransferState::Kind::Transferring, {}});
    });
  };
}

ProgressSender quic_file_progress_channel(std::shared_ptr<BatchProgressTable> table,
                                          std::size_t file_index, TransferProgress initial,
                                          boost::asio::any_io_executor strand) {
  return ProgressSender(std::move(initial),
                        quic_file_progress_relay(std::move(table), file_index, std::move(strand)));
}

// Reports a file as fully moved and confirmed in one step. The state stays Transferring, because
// through the relay a Completed would end the batch while other files still run.
void quic_file_progress_whole(ProgressSender& file, std::uint64_t bytes, std::uint64_t chunks) {
  TransferProgress value = file.value();
  value.state = proto::TransferState{proto::TransferState::Kind::Transferring, {}};
  value.bytes_transferred = bytes;
  value.bytes_confirmed = bytes;
  value.chunks_acked = chunks;
  file.send(std::move(value));
}

}  // namespace orb::share
