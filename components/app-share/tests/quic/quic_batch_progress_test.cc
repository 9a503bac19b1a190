#include "orb/share/quic/quic_batch_progress.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <vector>

#include "orb/rt/test_support.h"

namespace orb::share {
namespace {

using Kind = proto::TransferState::Kind;
using namespace std::chrono_literals;

proto::TransferState state(Kind kind) {
  return proto::TransferState{kind, {}};
}

TransferProgress file_value(Kind kind, std::uint64_t sent, std::uint64_t confirmed,
                            std::uint64_t chunks) {
  TransferProgress value;
  value.state = state(kind);
  value.bytes_transferred = sent;
  value.bytes_confirmed = confirmed;
  value.chunks_acked = chunks;
  return value;
}

struct Batch {
  explicit Batch(std::size_t files) {
    ProgressSender sender{TransferProgress{}};
    receiver.emplace(sender.subscribe());
    table = share_batch_slots_new(id, std::move(sender), files, 4000, 40, clock.now(), clock);
  }
  // The states published since the last look, newest only (a watch keeps one value).
  std::optional<TransferProgress> published() {
    if (!receiver->has_changed()) return std::nullopt;
    auto value = receiver->value();
    receiver.emplace(table->progress.subscribe());
    return value;
  }

  rt::ManualClock clock;
  proto::Uuid id{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  std::shared_ptr<BatchProgressTable> table;
  std::optional<rt::WatchReceiver<TransferProgress>> receiver;
};

TEST(BatchProgress, OnlyTheFirstEndingStopsPublishing) {
  struct Case {
    const char* name;
    std::vector<Kind> calls;
    std::vector<bool> publishes;
  };
  const Case cases[] = {
      {"cancelled once, then nothing",
       {Kind::Cancelled, Kind::Transferring, Kind::Cancelled},
       {true, false, false}},
      {"completed ends it",
       {Kind::Transferring, Kind::Completed, Kind::Failed},
       {true, true, false}},
      {"failed ends it", {Kind::Failed, Kind::Completed}, {true, false}},
      {"rejected stops nothing",
       {Kind::Rejected, Kind::Transferring, Kind::Rejected, Kind::Completed},
       {true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch(2);
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      quic_progress_publish(*batch.table, state(c.calls[i]));
      auto published = batch.published();
      EXPECT_EQ(published.has_value(), c.publishes[i]) << "call " << i;
      if (published) {
        EXPECT_EQ(published->state.kind, c.calls[i]);
      }
    }
  }
}

TEST(BatchProgress, FileChannelsSumIntoOneBatchValue) {
  boost::asio::io_context context;
  auto strand = boost::asio::make_strand(context.get_executor());
  Batch batch(2);
  ProgressSender first = quic_file_progress_channel(batch.table, 0, TransferProgress{}, strand);
  ProgressSender second = quic_file_progress_channel(batch.table, 1, TransferProgress{}, strand);

  first.send(file_value(Kind::Transferring, 1000, 600, 6));
  rt::testing::settle(context);
  batch.clock.advance(2s);
  second.send(file_value(Kind::Transferring, 3000, 2000, 20));
  rt::testing::settle(context);

  TransferProgress expected;
  expected.state = state(Kind::Transferring);
  expected.elapsed = 2s;
  expected.transfer_id = batch.id;
  expected.bytes_transferred = 4000;
  expected.bytes_confirmed = 2600;
  expected.chunks_acked = 26;
  expected.total_bytes = 4000;
  expected.total_chunks = 40;
  const RateAndEta rate = transfer_rate_and_eta(4000, 4000, 2s);
  expected.speed_bps = rate.speed_bps;
  expected.remaining = rate.remaining;
  EXPECT_EQ(batch.published(), expected);

  // A later value of one file replaces that file's slot, not the other's.
  batch.clock.advance(kBatchCountInterval);
  first.send(file_value(Kind::Transferring, 1500, 1000, 10));
  rt::testing::settle(context);
  auto later = batch.published();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->bytes_transferred, 4500u);
  EXPECT_EQ(later->chunks_acked, 30u);

  // A file that starts over (its resume declined) takes its earlier bytes back out.
  batch.clock.advance(kBatchCountInterval);
  first.send(file_value(Kind::Transferring, 200, 0, 1));
  rt::testing::settle(context);
  later = batch.published();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->bytes_transferred, 3200u);
  EXPECT_EQ(later->bytes_confirmed, 2000u);
  EXPECT_EQ(later->chunks_acked, 21u);
}

TEST(BatchProgress, AFileChannelStoresEachValueAtOnceAndPublishesTransferringOncePerHandler) {
  boost::asio::io_context context;
  auto strand = boost::asio::make_strand(context.get_executor());
  Batch batch(2);
  ProgressSender first = quic_file_progress_channel(batch.table, 0, TransferProgress{}, strand);
  ProgressSender second = quic_file_progress_channel(batch.table, 1, TransferProgress{}, strand);
  struct Send {
    ProgressSender* file;
    TransferProgress value;
  };
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;  // before the sends
    std::vector<Send> sends;  // sent in one handler
    bool published_at_once;
    bool published_after;  // once the handler has ended
    Kind kind;
    std::uint64_t sum_sent, sum_confirmed, sum_chunks;
  };
  const Step steps[] = {
      {"a state change publishes at once",
       0ms,
       {{&first, file_value(Kind::WaitingForAccept, 0, 0, 0)}},
       true, false, Kind::WaitingForAccept, 0, 0, 0},
      {"one Transferring value after the handler",
       0ms,
       {{&first, file_value(Kind::Transferring, 1000, 600, 6)}},
       false, true, Kind::Transferring, 1000, 600, 6},
      {"counts alone within the interval wait for a later value",
       kBatchCountInterval - 1ms,
       {{&second, file_value(Kind::Transferring, 3000, 2000, 20)}},
       false, false, Kind::Transferring, 0, 0, 0},
      {"two values in one handler once the interval is up: one publish, with the held counts",
       1ms,
       {{&first, file_value(Kind::Transferring, 100, 0, 0)},
        {&first, file_value(Kind::Transferring, 200, 0, 1)}},
       false, true, Kind::Transferring, 3200, 2000, 21},
      {"a failure publishes at once and ends the batch",
       0ms,
       {{&second, file_value(Kind::Failed, 3000, 2000, 20)}},
       true, false, Kind::Failed, 3200, 2000, 21},
      {"nothing after the end",
       kBatchCountInterval,
       {{&first, file_value(Kind::Transferring, 400, 0, 2)}},
       false, false, Kind::Failed, 0, 0, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    batch.clock.advance(step.advance);
    for (const auto& send : step.sends) send.file->send(send.value);
    auto at_once = batch.published();
    EXPECT_EQ(at_once.has_value(), step.published_at_once);
    rt::testing::settle(context);
    auto after = batch.published();
    EXPECT_EQ(after.has_value(), step.published_after);
    const auto& published = at_once ? at_once : after;
    if (!published) continue;
    EXPECT_EQ(published->state.kind, step.kind);
    EXPECT_EQ(published->bytes_transferred, step.sum_sent);
    EXPECT_EQ(published->bytes_confirmed, step.sum_confirmed);
    EXPECT_EQ(published->chunks_acked, step.sum_chunks);
  }
}

TEST(BatchProgress, StoredSlotsKeepTheSumOfTheirLatestValues) {
  struct Store {
    std::size_t index;
    BatchSlotCounters counters;
  };
  struct Case {
    const char* name;
    std::vector<Store> stores;
    BatchSlotCounters sum;
  };
  const Case cases[] = {
      {"each slot once", {{0, {10, 5, 1}}, {1, {20, 10, 2}}, {2, {30, 15, 3}}}, {60, 30, 6}},
      {"a slot stored twice counts its last value",
       {{0, {10, 5, 1}}, {0, {40, 40, 4}}},
       {40, 40, 4}},
      {"a smaller value lowers the sum", {{1, {100, 90, 9}}, {1, {0, 0, 0}}}, {0, 0, 0}},
      {"an index past the slots changes nothing", {{0, {7, 7, 7}}, {3, {1000, 1000, 1000}}},
       {7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch(3);
    for (const auto& store : c.stores) batch_slot_store(*batch.table, store.index, store.counters);
    quic_progress_publish(*batch.table, state(Kind::Transferring));
    auto published = batch.published();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->bytes_transferred, c.sum.bytes_transferred);
    EXPECT_EQ(published->bytes_confirmed, c.sum.bytes_confirmed);
    EXPECT_EQ(published->chunks_acked, c.sum.chunks_acked);
  }
}

}  // namespace
}  // namespace orb::share
