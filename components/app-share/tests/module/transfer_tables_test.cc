// The module's tables as the snapshot reads them: batch positions, the client forms of
// progress and offers, entries missing from some tables, the declined-ids ring.
#include "orb/share/module/transfer_tables.h"

#include <gtest/gtest.h>

#include <memory>

#include "orb/share/send/transfer_manager.h"

namespace orb::share {
namespace {

proto::Uuid id_of(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[15] = n;
  return id;
}

ShareTables empty_tables() {
  return share_tables_new(std::make_shared<FailureStore>(), std::make_shared<TransferPerfTable>(),
                          nullptr);
}

TEST(TransferTables, BatchPositionFollowsEachFilesEndOffset) {
  const std::vector<std::uint64_t> sizes{10, 20, 30};
  const struct {
    std::uint64_t bytes;
    bool completed;
    std::uint32_t index;
  } cases[] = {
      {0, false, 1},  {5, false, 1},  {9, false, 1},  {10, false, 2}, {29, false, 2},
      {30, false, 3}, {45, false, 3}, {60, false, 3}, {99, false, 3}, {0, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(share_batch_file_position(sizes, c.bytes, c.completed),
              (std::pair<std::uint32_t, std::uint32_t>{c.index, 3}));
  }
  // A single file, batch or not, has no position.
  EXPECT_EQ(share_batch_file_position(std::vector<std::uint64_t>{10}, 5, false),
            (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(share_batch_file_position({}, 5, true),
            (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  // Sizes whose sum passes the u64 range do not wrap back below the count.
  const std::vector<std::uint64_t> huge{UINT64_MAX, 5};
  EXPECT_EQ(share_batch_file_position(huge, UINT64_MAX - 1, false),
            (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
}

TEST(TransferTables, SnapshotListsEveryRunningTransferWithWhatItsEntryKnows) {
  const auto tables = empty_tables();
  auto batch = transfer_channels_new(id_of(1), 60);
  auto bare = transfer_channels_new(id_of(2), 7);
  share_register_transfer(tables, id_of(1),
                          {batch.receiver, false, id_of(9), std::vector<std::uint64_t>{10, 20, 30},
                           std::nullopt, batch.cancel});
  // Only a progress channel: incoming false, no peer, no position.
  share_register_transfer(tables, id_of(2),
                          {bare.receiver, false, std::nullopt, {}, std::nullopt, std::nullopt});

  auto value = batch.progress.value();
  value.state = {proto::TransferState::Kind::Transferring, {}};
  value.bytes_transferred = 45;
  value.elapsed = std::chrono::milliseconds(2500);
  batch.progress.send(value);

  auto listed = share_active_transfers(tables);
  ASSERT_EQ(listed.size(), 2u);
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.transfer_id < b.transfer_id; });
  EXPECT_EQ(listed[0].transfer_id, id_of(1));
  EXPECT_EQ(listed[0].state.kind, proto::TransferState::Kind::Transferring);
  EXPECT_EQ(listed[0].bytes_transferred, 45u);
  EXPECT_EQ(listed[0].total_bytes, 60u);
  EXPECT_EQ(listed[0].elapsed, (proto::Duration{2, 500000000}));
  EXPECT_EQ(listed[0].peer_device_id, id_of(9));
  EXPECT_FALSE(listed[0].incoming);
  EXPECT_EQ(listed[0].current_file_index, 3u);
  EXPECT_EQ(listed[0].total_files, 3u);

  EXPECT_EQ(listed[1].transfer_id, id_of(2));
  EXPECT_EQ(listed[1].state.kind, proto::TransferState::Kind::Offering);
  EXPECT_FALSE(listed[1].incoming);
  EXPECT_FALSE(listed[1].peer_device_id.has_value());
  EXPECT_EQ(listed[1].current_file_index, 0u);
  EXPECT_EQ(listed[1].total_files, 0u);
}

TEST(TransferTables, SnapshotLeavesOutEveryTransferThatEnded) {
  using Kind = proto::TransferState::Kind;
  const struct {
    const char* name;
    std::optional<Kind> state;  // none: the task dropped its channel
    bool listed;
  } cases[] = {
      {"idle", Kind::Idle, true},
      {"waiting for accept", Kind::WaitingForAccept, true},
      {"transferring", Kind::Transferring, true},
      {"paused", Kind::Paused, true},
      {"verifying", Kind::Verifying, true},
      {"completed", Kind::Completed, false},
      {"failed", Kind::Failed, false},
      {"rejected", Kind::Rejected, false},
      {"cancelled", Kind::Cancelled, false},
      {"closed while transferring", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tables = empty_tables();
    auto channels = transfer_channels_new(id_of(1), 60);
    share_register_transfer(
        tables, id_of(1),
        {channels.receiver, true, id_of(9), std::vector<std::uint64_t>{10, 20, 30}, std::nullopt,
         channels.cancel});
    auto value = channels.progress.value();
    value.state = {c.state.value_or(Kind::Transferring), {}};
    value.bytes_transferred = 60;
    channels.progress.send(value);
    if (!c.state) {
      auto gone = std::move(channels.progress);
    }

    const auto entry = tables.running->get(id_of(1));
    ASSERT_TRUE(entry);
    EXPECT_EQ(share_transfer_ended(*entry), !c.listed);
    EXPECT_EQ(share_active_transfers(tables).size(), c.listed ? 1u : 0u);
    // An ended transfer keeps its entry until its retirement.
    EXPECT_TRUE(tables.running->contains(id_of(1)));
  }
}

TEST(TransferTables, ClientOfferCountsAManifestOfTwoOrMoreAsABatch) {
  TransferOffer offer;
  offer.file_name = "a.bin";
  offer.file_size = 5;
  offer.chunk_size = 262144;
  offer.total_chunks = 1;
  offer.sender_device_id = id_of(3);
  offer.sender_name = "Laptop";
  using Manifest = std::vector<std::pair<std::string, std::uint64_t>>;
  const struct {
    std::optional<Manifest> manifest;
    std::uint64_t size;
    std::uint32_t count;
    std::string name;
  } cases[] = {
      {std::nullopt, 5, 1, "a.bin"},
      {Manifest{}, 5, 1, "a.bin"},
      {Manifest{{"a.bin", 100}}, 5, 1, "a.bin"},
      {Manifest{{"a", 100}, {"b", 23}}, 123, 2, "2 files"},
      {Manifest{{"a", UINT64_MAX}, {"b", 1}}, UINT64_MAX, 2, "2 files"},
      // A folder sent whole goes by its name, never by one of its files.
      {Manifest{{"folder/a.txt", 1}, {"folder/sub/b.txt", 2}, {"folder/sub/c.txt", 3}}, 6, 3,
       "folder"},
      {Manifest{{"folder/a.txt", 1}, {"other/b.txt", 2}}, 3, 2, "2 files"},
      {Manifest{{"folder/a.txt", 1}, {"folder", 2}}, 3, 2, "2 files"},
      {Manifest{{"/a.txt", 1}, {"/b.txt", 2}}, 3, 2, "2 files"},
  };
  for (const auto& c : cases) {
    offer.manifest = c.manifest;
    const auto client = share_client_offer(offer);
    EXPECT_EQ(client.file_size, c.size);
    EXPECT_EQ(client.file_count, c.count);
    EXPECT_EQ(client.file_name, c.name);
    EXPECT_EQ(client.sender_device_id, id_of(3));
    EXPECT_EQ(client.sender_name, "Laptop");
    EXPECT_EQ(client.chunk_size, 262144u);
  }
}

TEST(TransferTables, PendingOffersAreListedInTheirClientForm) {
  const auto tables = empty_tables();
  auto channels = transfer_channels_new(id_of(4), 5);
  TransferOffer offer;
  offer.file_name = "a.bin";
  offer.manifest = std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}, {"b", 2}};
  tables.pending_offers->insert(id_of(4),
                                OfferDecisionHandle{offer, nullptr, channels.receiver, {}, {}});
  const auto listed = share_pending_offers_list(tables);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].transfer_id, id_of(4));
  EXPECT_EQ(listed[0].offer, share_client_offer(offer));
  EXPECT_TRUE(share_active_transfers(tables).empty());
}

TEST(TransferTables, DeclinedIdsKeepTheNewest256) {
  DeclinedIds declined;
  proto::Uuid first = id_of(0);
  first.bytes[0] = 1;
  declined.add(first);
  for (int n = 0; n < 255; ++n) {
    proto::Uuid id = id_of(static_cast<std::uint8_t>(n));
    id.bytes[1] = 2;
    declined.add(id);
  }
  EXPECT_TRUE(declined.contains(first));
  proto::Uuid next = id_of(0);
  next.bytes[2] = 3;
  declined.add(next);
  EXPECT_FALSE(declined.contains(first));
  EXPECT_TRUE(declined.contains(next));
}

TEST(TransferTables, ASecondClaimOfTheSameIdIsRefusedUntilReleased) {
  ClaimedIds claimed;
  EXPECT_TRUE(claimed.claim(id_of(1)));
  EXPECT_FALSE(claimed.claim(id_of(1)));
  claimed.release(id_of(1));
  EXPECT_TRUE(claimed.claim(id_of(1)));
}

}  // namespace
}  // namespace orb::share
