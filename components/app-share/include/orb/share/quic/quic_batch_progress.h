// The progress of a whole QUIC batch, summed from its files. Each file's sender or
// receive task publishes on a progress channel of its own, whose relay copies that
// file's counters into its slot of the batch's table and publishes the sum on the
// transfer's channel. The table keeps the sum as it goes (each slot's change
// is added to it), so a publish costs the same for ten files as for ten thousand.
// Counters are atomics with no ordering between them, so one published sum may mix
// moments; it is never torn within a counter.
//
// The first Completed, Failed or Cancelled ends the batch's publishing: nothing is
// published from the table after it, so a late file cannot make a finished batch
// look alive again. Rejected and every other state leave it publishing.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "orb/proto/transfer_records.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/rt/watch.h"
#include "orb/share/core/transfer_progress.h"

namespace orb::share {

struct BatchSlot {
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> bytes_confirmed{0};
  std::atomic<std::uint64_t> chunks_acked{0};
};

// One file's counters, as its slot holds them.
struct BatchSlotCounters {
  std::uint64_t bytes_transferred = 0;
  std::uint64_t bytes_confirmed = 0;
  std::uint64_t chunks_acked = 0;
};

// Shared by the batch's runner and its forwarders. `clock` must outlive the table.
struct BatchProgressTable {
  BatchProgressTable(const proto::Uuid& transfer_id, ProgressSender progress,
                     std::size_t file_count, std::uint64_t total_bytes, std::uint64_t total_chunks,
                     rt::Clock::time_point started, const rt::Clock& clock)
      : slots(std::make_unique<BatchSlot[]>(file_count)),
        slot_count(file_count),
        progress(std::move(progress)),
        transfer_id(transfer_id),
        total_bytes(total_bytes),
        total_chunks(total_chunks),
        started(started),
        clock(&clock) {}
  // Publishing into `borrowed`, a channel its owner keeps past the batch (a send task's).
  BatchProgressTable(const proto::Uuid& transfer_id, ProgressSender* borrowed,
                     std::size_t file_count, std::uint64_t total_bytes, std::uint64_t total_chunks,
                     rt::Clock::time_point started, const rt::Clock& clock)
      : BatchProgressTable(transfer_id, ProgressSender(TransferProgress{}), file_count, total_bytes,
                           total_chunks, started, clock) {
    borrowed_progress = borrowed;
  }

  // The channel the batch publishes on.
  ProgressSender& channel() { return borrowed_progress ? *borrowed_progress : progress; }

  std::unique_ptr<BatchSlot[]> slots;
  std::size_t slot_count;
  // The sum of every slot, kept by batch_slot_store.
  BatchSlot sum;
  ProgressSender progress;
  proto::Uuid transfer_id;
  std::uint64_t total_bytes;
  std::uint64_t total_chunks;
  rt::Clock::time_point started;
  const rt::Clock* clock;
  std::atomic<bool> finished{false};
  ProgressSender* borrowed_progress = nullptr;
  // A publish of the Transferring sum is posted and has not run yet.
  std::atomic<bool> transferring_posted{false};
};

std::shared_ptr<BatchProgressTable> share_batch_slots_new(
    const proto::Uuid& transfer_id, ProgressSender progress, std::size_t file_count,
    std::uint64_t total_bytes, std::uint64_t total_chunks, rt::Clock::time_point started,
    const rt::Clock& clock);

// The table over a channel its owner keeps. Whoever runs the batch sets `finished` before
// the channel can go, and every forwarder runs on the batch's strand, so nothing
// publishes into it afterwards.
std::shared_ptr<BatchProgressTable> share_batch_slots_borrowing(
    const proto::Uuid& transfer_id, ProgressSender& borrowed, std::size_t file_count,
    std::uint64_t total_bytes, std::uint64_t total_chunks, rt::Clock::time_point started,
    const rt::Clock& clock);

// Sets slot `file_index` to `counters` and moves the batch's sum by the change. An index
// past the slots changes nothing.
void batch_slot_store(BatchProgressTable& table, std::size_t file_index,
                      const BatchSlotCounters& counters);

// Publishes the batch's summed counters in `state`, with the rate and remaining time
// over the time since the table's start, unless the batch has finished. A Transferring
// value that only moves the counts is published once kBatchCountInterval has passed
// since the last one (batch_progress_due): a folder of small files would otherwise wake
// every watcher of the transfer once per file. The values after it carry its counts.
void quic_progress_publish(BatchProgressTable& table, proto::TransferState state);

// What one file's progress channel hands each value to (see WatchSender's relay): the
// value's counters go into slot `file_index` at once. A value in any state but
// Transferring publishes the batch in its state at once too; Transferring values publish
// the sum once the handler that sent them (and any other file's that ran before it) has
// ended: one handler posted to `strand` per batch, however many values and files came
// in between. An index past the slots publishes without touching any slot. The channel
// must send on `strand`.
std::function<void(const TransferProgress&)> quic_file_progress_relay(
    std::shared_ptr<BatchProgressTable> table, std::size_t file_index,
    boost::asio::any_io_executor strand);

// A file channel made with that relay, starting from `initial`.
ProgressSender quic_file_progress_channel(std::shared_ptr<BatchProgressTable> table,
                                          std::size_t file_index, TransferProgress initial,
                                          boost::asio::any_io_executor strand);

// Sends a file's last value on its channel: the whole file, `bytes` in `chunks`, sent
// and confirmed, in Transferring (the batch goes on).
void quic_file_progress_whole(ProgressSender& file, std::uint64_t bytes, std::uint64_t chunks);

}  // namespace orb::share
