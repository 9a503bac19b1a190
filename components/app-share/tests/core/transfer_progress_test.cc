#include "orb/share/core/transfer_progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace orb::share {
namespace {

using namespace std::chrono_literals;

TEST(TransferRateAndEta, SpeedRoundsHalvesAwayAndRemainingIsCapped) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t done;
    std::uint64_t total;
    std::chrono::nanoseconds elapsed;
    std::uint64_t speed;
    std::chrono::nanoseconds remaining;
  } cases[] = {
      {1000, 3000, 2s, 500, 4s},
      {3000, 3000, 2s, 1500, 0s},
      {0, 3000, 2s, 0, 0s},
      {1000, 3000, 0s, 0, 0s},
      {3, 10, 2s, 2, 3500ms},        // 1.5 rounds up; 7 left at 2 per second
      {5, 10, 2s, 3, 1666666667ns},  // 2.5 rounds up; 5 left at 3 per second
      {1, 2, 3s, 0, 0s},             // 0.33 rounds to 0: no speed, no estimate
      {2, 4, 3s, 1, 2s},             // 0.67 rounds to 1
      {1, 1000000000001, 1s, 1, 4294967295s},
      {kMax, kMax, 1ns, kMax, 0s},  // saturates
      {5000, 4000, 1s, 5000, 0s},   // more than the total: nothing left
  };
  for (const auto& c : cases) {
    const auto got = transfer_rate_and_eta(c.done, c.total, c.elapsed);
    EXPECT_EQ(got.speed_bps, c.speed) << c.done << "/" << c.total << " in " << c.elapsed.count();
    EXPECT_EQ(got.remaining, c.remaining)
        << c.done << "/" << c.total << " in " << c.elapsed.count();
  }
}

// Each step advances the clock, then offers a confirmation: it is let through once the
// hold's interval since the last write is up, else held as the newest, which take hands
// over (and counts as written).
TEST(ConfirmedHold, LetsAConfirmationThroughOncePerItsInterval) {
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t confirmed;
    bool written;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    std::vector<Step> steps;
    std::optional<std::uint64_t> taken;
  };
  const std::vector<Case> cases = {
      {"the default: the first at once, then every 10 ms",
       kConfirmedWriteInterval,
       {{0ms, 1, true}, {5ms, 2, false}, {5ms, 3, true}, {9ms, 4, false}},
       4},
      {"a batch file's: held for 80 ms",
       kBatchFileConfirmedWriteInterval,
       {{0ms, 1, true}, {10ms, 2, false}, {40ms, 3, false}, {29ms, 4, false}, {1ms, 5, true}},
       std::nullopt},
      {"a batch file's, newest taken", kBatchFileConfirmedWriteInterval,
       {{0ms, 1, true}, {79ms, 2, false}, {0ms, 3, false}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    ConfirmedHold hold(clock, c.interval);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      clock.advance(c.steps[i].advance);
      EXPECT_EQ(hold.write_now(c.steps[i].confirmed), c.steps[i].written) << "step " << i;
    }
    EXPECT_EQ(hold.take(), c.taken);
    EXPECT_EQ(hold.take(), std::nullopt);
  }
}

TEST(BatchProgressSend, ACountsOnlyValueWaitsItsIntervalAndAnyOtherChangeGoesAtOnce) {
  using Kind = proto::TransferState::Kind;
  const proto::Uuid id{{5, 5, 5, 5, 5, 5, 0x45, 5, 0x85, 5, 5, 5, 5, 5, 5, 5}};
  const proto::Uuid other{{6, 6, 6, 6, 6, 6, 0x46, 6, 0x86, 6, 6, 6, 6, 6, 6, 6}};
  // On the channel: Transferring, 4000 of 10000 bytes, 20 ms into the batch.
  const auto value = [&](Kind kind, std::chrono::nanoseconds elapsed, std::uint64_t bytes) {
    TransferProgress v;
    v.state = proto::TransferState{kind, {}};
    v.elapsed = elapsed;
    v.transfer_id = id;
    v.bytes_transferred = bytes;
    v.bytes_confirmed = bytes;
    v.total_bytes = 10000;
    v.chunks_acked = bytes / 1000;
    v.total_chunks = 10;
    return v;
  };
  struct Case {
    const char* name;
    TransferProgress next;
    bool published;
  };
  TransferProgress other_transfer = value(Kind::Transferring, 21ms, 5000);
  other_transfer.transfer_id = other;
  TransferProgress larger = value(Kind::Transferring, 21ms, 5000);
  larger.total_bytes = 20000;
  TransferProgress more_chunks = value(Kind::Transferring, 21ms, 5000);
  more_chunks.total_chunks = 12;
  const std::vector<Case> cases = {
      {"counts only, 1 ms later", value(Kind::Transferring, 21ms, 5000), false},
      {"counts only, just under the interval", value(Kind::Transferring, 29999us, 9000), false},
      {"counts only, the interval later", value(Kind::Transferring, 30ms, 5000), true},
      {"counts only, long after", value(Kind::Transferring, 2s, 5000), true},
      {"the same counts, the interval later", value(Kind::Transferring, 30ms, 4000), true},
      {"a state change at once", value(Kind::Verifying, 21ms, 5000), true},
      {"a failure at once", value(Kind::Failed, 21ms, 4000), true},
      {"another transfer at once", other_transfer, true},
      {"a batch of another size at once", larger, true},
      {"more chunks counted is counts only", more_chunks, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressSender progress(value(Kind::Transferring, 20ms, 4000));
    auto watcher = progress.subscribe();
    EXPECT_EQ(batch_progress_due(progress.value(), c.next), c.published);
    batch_progress_send(progress, c.next);
    EXPECT_EQ(watcher.has_changed(), c.published);
    EXPECT_EQ(progress.value(), c.published ? c.next : value(Kind::Transferring, 20ms, 4000));
  }
}

TEST(ReceiverProgressPublish, PublishesTheCompletedTotals) {
  rt::ManualClock clock;
  const auto started = clock.now();
  clock.advance(4s);
  ProgressSender progress(TransferProgress{});
  auto watcher = progress.subscribe();
  const proto::Uuid id{{9, 9, 9, 9, 9, 9, 0x49, 9, 0x89, 9, 9, 9, 9, 9, 9, 9}};
  receiver_progress_publish(progress, id, started, 1000000, 4, clock);

  ASSERT_TRUE(watcher.has_changed());
  const TransferProgress value = watcher.value();
  EXPECT_EQ(value.state.kind, proto::TransferState::Kind::Completed);
  EXPECT_EQ(value.transfer_id, id);
  EXPECT_EQ(value.elapsed, 4s);
  EXPECT_EQ(value.remaining, 0s);
  EXPECT_EQ(value.bytes_transferred, 1000000u);
  EXPECT_EQ(value.bytes_confirmed, 1000000u);
  EXPECT_EQ(value.total_bytes, 1000000u);
  EXPECT_EQ(value.chunks_acked, 4u);
  EXPECT_EQ(value.total_chunks, 4u);
  EXPECT_EQ(value.speed_bps, 250000u);
}

}  // namespace
}  // namespace orb::share
