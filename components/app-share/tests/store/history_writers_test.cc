// The share module's history writers over a real share.db: the rows of incoming offers,
// the failure columns written once from the failure store, the generic failure, and
// writers that meet a database refusing writes.
#include "orb/share/store/history_writers.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/share/core/share_failure.h"
#include "sql_rows.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

using testing::SqlFile;

// Ids differ in their last byte alone, so each small number names a separate transfer and can be
// rebuilt wherever a test needs it again.
proto::Uuid id_of(std::uint8_t n) {
  proto::Uuid id;
  id.bytes[0] = 0x3d;
  id.bytes[15] = n;
  return id;
}

class HistoryWritersTest : public ::testing::Test {
 protected:
  HistoryWritersTest() {
    auto opened = history_store_open(dir_.path());
    EXPECT_TRUE(opened);
    store_ = std::make_unique<SharedHistoryStore>(std::move(*opened));
  }
  // Reads through a separate connection, so it sees what the writers committed to the file and not
  // their in-memory state. The selected expressions go into the SQL as given. A missing row comes
  // back as an empty vector, which differs from a row of "NULL" texts.
  std::vector<std::string> columns(const proto::Uuid& id, const std::string& what) {
    SqlFile file(dir_ / "share.db");
    auto rows = file.rows("SELECT " + what + " FROM transfer_history WHERE id = '" +
                          proto::uuid_to_string(id) + "'");
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  // Members are destroyed in reverse order, so the store goes before the folder that holds its
  // database. Keep this one declared first.
  orb::test::TempDir dir_{"writers"};
  std::unique_ptr<SharedHistoryStore> store_;
  FailureStore failures_;
};

TEST_F(HistoryWritersTest, AnIncomingOfferIsABatchOnlyWithTwoOrMoreManifestEntries) {
  TransferOffer offer;
  offer.file_name = "a.bin";
  offer.file_size = 5;
  offer.sender_device_id = id_of(100);
  offer.sender_name = "Phone";
  // With no manifest or a single entry, the row takes the offer's own name and size: the second
  // case stores 5 although its entry says 9. Three entries make a batch, named by its count and
  // sized by the sum, 1 + 2 + 3 = 6.
  const struct {
    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> manifest;
    std::vector<std::string> expected;  // file_name, file_size
  } cases[] = {
      {std::nullopt, {"a.bin", "5"}},
      {std::vector<std::pair<std::string, std::uint64_t>>{{"a.bin", 9}}, {"a.bin", "5"}},
      {std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}, {"b", 2}, {"c", 3}},
       {"3 files", "6"}},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    offer.manifest = c.manifest;
    // Each case needs an unused id, because an incoming offer does not overwrite an existing row.
    const auto id = id_of(++n);
    share_history_record_incoming(*store_, id, offer, "quic");
    EXPECT_EQ(columns(id, "file_name, file_size"), c.expected);
    EXPECT_EQ(columns(id,
                      "direction, status, bytes_transferred, completed_at IS NULL, transport, "
                      "peer_device_id, peer_name"),
              (std::vector<std::string>{"incoming", "pending", "0", "1", "quic",
                                        proto::uuid_to_string(id_of(100)), "Phone"}));
  }
  // A repeated offer under a taken id leaves the row as it is.
  share_history_begin(*store_, proto::uuid_to_string(id_of(9)), "outgoing", "peer", "Laptop",
                      "mine.txt", 1, "hello");
  // The offer still carries the three-entry manifest of the last case, so a row wrongly replaced
  // here would read "3 files" instead of "mine.txt".
  share_history_record_incoming(*store_, id_of(9), offer, "tcp");
  EXPECT_EQ(columns(id_of(9), "direction, file_name, text_content"),
            (std::vector<std::string>{"outgoing", "mine.txt", "hello"}));
}

TEST_F(HistoryWritersTest, FailureColumnsAreWrittenOnceFromTheRegisteredPair) {
  const auto id = id_of(20);
  share_history_begin(*store_, proto::uuid_to_string(id), "outgoing", "peer", "Laptop", "a.bin", 1,
                      std::nullopt);
  // Nothing registered: nothing written.
  share_history_set_failure(nullptr, *store_, failures_, id);
  EXPECT_EQ(columns(id, "error_code, failure_json, diagnosis_json"),
            (std::vector<std::string>{"NULL", "NULL", "NULL"}));

  StoredFailure failure;
  failure.record =
      failure_record_now(proto::ErrorCode::TransferConnectionLost, {"gone"}, {}, std::nullopt);
  failure_store_insert_unless_present(failures_, id, failure);
  share_history_set_failure(nullptr, *store_, failures_, id);
  EXPECT_EQ(columns(id, "error_code, failure_json, diagnosis_json"),
            (std::vector<std::string>{"transfer.connection_lost",
                                      proto::failure_record_json(failure.record),
                                      proto::diagnosis_json(failure.diagnosis)}));
  // Writing the columns also takes the pair out of the failure store, which is why a second write
  // for this transfer would find nothing registered.
  EXPECT_FALSE(failure_store_get(failures_, id));

  // The generic pair when nothing is registered.
  const auto generic = share_failure_or_generic(failures_, id);
  EXPECT_EQ(generic.record.code, proto::ErrorCode::Unknown);
  EXPECT_EQ(generic.record.chain, std::vector<std::string>{"transfer failed"});
  EXPECT_FALSE(generic.record.context.direction.has_value());
}

TEST_F(HistoryWritersTest, UpdatesThatFailAreWarningsAndInsertsThatFailAreSilent) {
  {
    SqlFile file(dir_ / "share.db");
    // With its table gone, every later statement on the history fails while the store itself stays
    // open.
    ASSERT_TRUE(file.exec("DROP TABLE transfer_history;"));
  }
  log::ScopedCapture capture;
  const auto id = id_of(30);
  // This insert fails as well but logs nothing, which is why the list below has four warnings for
  // five failed writes.
  share_history_begin(*store_, proto::uuid_to_string(id), "outgoing", "peer", "Laptop", "a.bin", 1,
                      std::nullopt);
  share_history_set_status(*store_, id, "completed", std::nullopt);
  share_history_set_bytes(*store_, id, 5);
  StoredFailure failure;
  failure.record = failure_record_now(proto::ErrorCode::TransferIo, {"disk"}, {}, std::nullopt);
  failure_store_insert_unless_present(failures_, id, failure);
  share_history_set_failure(nullptr, *store_, failures_, id);
  share_history_correlate_report(*store_, id, "sentry", "r1");

  std::vector<std::string> warnings;
  for (const auto& event : capture.events()) {
    if (event.target == kShareModuleLogTarget) warnings.push_back(event.message);
  }
  // The order follows the calls: status, bytes, failure columns, report id. The comparison is
  // exact, so a second warning from one writer would fail it too.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "failed to update transfer history", "failed to record transfer bytes",
                          "failed to persist transfer failure columns to history",
                          "failed to correlate report id onto history row"}));
  // The registration goes whether or not the row took it.
  EXPECT_FALSE(failure_store_get(failures_, id));
}

TEST(HistoryTimes, AClockBeforeTheEpochReadsZero) {
  // The result is unsigned, so -5 converted directly would wrap to a huge number; it is clamped to
  // 0 instead. The next check shows that part seconds are cut off, not rounded: 1999 ms gives 1.
  EXPECT_EQ(share_unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            0u);
  EXPECT_EQ(
      share_unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(1999))),
      1u);
}

}  // namespace
}  // namespace orb::share
