// The transfer manager over real transfer_state.db files: its creation and what a send
// task's pause publishes from the newest resume row.
#include "orb/share/send/transfer_manager.h"

#include <gtest/gtest.h>

#include "coroutine_run.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

using testing::run_to_end;

proto::Uuid transfer_id() {
  proto::Uuid id;
  id.bytes[0] = 0x42;
  return id;
}

identity::DeviceIdentity some_identity() {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = 7;
  return identity::DeviceIdentity{proto::Uuid{}, "workbench",
                                  identity::DeviceSigningKey::from_secret(secret), 1700000000};
}

TEST(TransferManager, SharesOneFailureStoreAndPerformanceTableAndFailsWithoutItsStore) {
  orb::test::TempDir dir("manager");
  auto manager = transfer_manager_new({some_identity()}, ShareConfig{}, dir.path());
  ASSERT_TRUE(manager) << manager.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir / "transfer_state.db"));
  EXPECT_NE((*manager)->failures(), nullptr);
  EXPECT_NE((*manager)->perf_table(), nullptr);
  EXPECT_EQ((*manager)->config(), ShareConfig{});
  EXPECT_EQ((ShareConfig{}.chunk_size), 262144u);

  // A folder where the database file should be cannot be opened as one.
  orb::test::TempDir blocked("manager-blocked");
  std::filesystem::create_directory(blocked / "transfer_state.db");
  EXPECT_FALSE(transfer_manager_new({some_identity()}, ShareConfig{}, blocked.path()));
}

TEST(TransferManager, ChannelsStartOfferingWithTheTotalAndAnUncancelledToken) {
  auto channels = transfer_channels_new(transfer_id(), 99);
  const auto first = channels.receiver.value();
  EXPECT_EQ(first.state.kind, proto::TransferState::Kind::Offering);
  EXPECT_EQ(first.transfer_id, transfer_id());
  EXPECT_EQ(first.total_bytes, 99u);
  EXPECT_EQ(first.bytes_transferred, 0u);
  EXPECT_FALSE(channels.cancel.is_cancelled());
}

TEST(TransferManager, PauseRaisesTheCountsToTheNewestConfirmedRow) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> row;  // bytes_confirmed, chunk_size
    std::uint64_t bytes_before;
    std::uint64_t chunks_before;
    std::uint64_t bytes_after;
    std::uint64_t chunks_after;
  };
  const Case cases[] = {
      {"no row keeps the counts", std::nullopt, 700, 3, 700, 3},
      {"chunk size 0 raises bytes only", std::pair{std::uint64_t{5000}, std::uint32_t{0}}, 700, 3,
       5000, 3},
      {"one confirmed byte is one chunk", std::pair{std::uint64_t{1}, std::uint32_t{262144}}, 0, 0,
       1, 1},
      {"a partial chunk rounds up", std::pair{std::uint64_t{262145}, std::uint32_t{262144}}, 0, 0,
       262145, 2},
      {"a lower row changes nothing", std::pair{std::uint64_t{100}, std::uint32_t{10}}, 700, 70,
       700, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orb::test::TempDir dir("notify");
    auto store = resume_state_open(dir / "transfer_state.db");
    ASSERT_TRUE(store);
    if (c.row) {
      ASSERT_TRUE(resume_state_enqueue_upsert(
          *store, transfer_id(), ResumeKey{"a.bin", proto::Uuid{}, 1 << 20}, c.row->first,
          "/save/a.bin", std::nullopt, 4, c.row->second));
    }
    auto channels = transfer_channels_new(transfer_id(), 1 << 20);
    auto before = channels.progress.value();
    before.state = {proto::TransferState::Kind::Transferring, {}};
    before.bytes_transferred = c.bytes_before;
    before.bytes_confirmed = 17;
    before.chunks_acked = c.chunks_before;
    before.total_chunks = 4;
    before.speed_bps = 12345;
    before.remaining = std::chrono::seconds(9);
    before.elapsed = std::chrono::seconds(3);
    channels.progress.send(before);

    run_to_end(sender_transfer_notify(channels.progress, *store, transfer_id()));
    const auto paused = channels.receiver.value();
    EXPECT_EQ(paused.state.kind, proto::TransferState::Kind::Paused);
    EXPECT_EQ(paused.bytes_transferred, c.bytes_after);
    EXPECT_EQ(paused.chunks_acked, c.chunks_after);
    EXPECT_EQ(paused.bytes_confirmed, 17u);
    EXPECT_EQ(paused.total_chunks, 4u);
    EXPECT_EQ(paused.speed_bps, 0u);
    EXPECT_EQ(paused.remaining, std::chrono::nanoseconds::zero());
    EXPECT_EQ(paused.elapsed, std::chrono::seconds(3));
    resume_state_shutdown(*store);
  }
}

TEST(TransferManager, PauseWithTheStoreGoneStillPublishesPaused) {
  orb::test::TempDir dir("notify-gone");
  auto store = resume_state_open(dir / "transfer_state.db");
  ASSERT_TRUE(store);
  resume_state_shutdown(*store);
  auto channels = transfer_channels_new(transfer_id(), 10);
  auto before = channels.progress.value();
  before.bytes_transferred = 4;
  before.speed_bps = 9;
  channels.progress.send(before);
  run_to_end(sender_transfer_notify(channels.progress, *store, transfer_id()));
  const auto paused = channels.receiver.value();
  EXPECT_EQ(paused.state.kind, proto::TransferState::Kind::Paused);
  EXPECT_EQ(paused.bytes_transferred, 4u);
  EXPECT_EQ(paused.speed_bps, 0u);
}

}  // namespace
}  // namespace orb::share
