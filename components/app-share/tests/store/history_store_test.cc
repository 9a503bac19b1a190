// The transfer history in share.db on real database files: the schema upgrade, the
// one-time import from identity.db, listing, replacing and the incoming insert that never
// overwrites a row, report ids and the updates.
#include "orb/share/store/history_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/share/store/transfer_perf_table.h"
#include "sql_rows.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

using testing::SqlFile;
using Rows = std::vector<std::vector<std::string>>;

// Builds a row in the open state "sending", with the optional columns a test cares about, such as
// transport, left for it to set. The start time is the sort key of history_list, so tests choose
// it to fix the listing order.
HistoryRow row_of(std::string id, std::string direction, std::uint64_t started_at,
                  std::string file_name = "a.txt") {
  HistoryRow row;
  row.id = std::move(id);
  row.direction = std::move(direction);
  row.peer_device_id = "peer-1";
  row.peer_name = "Laptop";
  row.file_name = std::move(file_name);
  row.file_size = 42;
  row.status = "sending";
  row.started_at = started_at;
  return row;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  // Every call opens the same directory again, so a test stands in for a restart by letting one
  // store go out of scope and calling this once more.
  HistoryStore open() {
    auto store = history_store_open(dir_.path());
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }
  std::filesystem::path share_db() const { return dir_ / "share.db"; }
  std::filesystem::path identity_db() const { return dir_ / "identity.db"; }

  orb::test::TempDir dir_{"history"};
};

TEST_F(HistoryStoreTest, ATableFromBeforeTransportGainsItAndAReopenChangesNothing) {
  {
    SqlFile old(share_db());
    // This table has no transport column, so the history_set_transport call below can succeed only
    // if opening the store added it.
    old.exec(
        "CREATE TABLE transfer_history (id TEXT PRIMARY KEY, direction TEXT NOT NULL, "
        "peer_device_id TEXT, peer_name TEXT, file_name TEXT, file_size INTEGER, status TEXT "
        "NOT NULL, bytes_transferred INTEGER NOT NULL DEFAULT 0, started_at INTEGER NOT NULL, "
        "completed_at INTEGER, save_path TEXT, text_content TEXT, error_code TEXT, failure_json "
        "TEXT, diagnosis_json TEXT, report_ids_json TEXT);"
        "INSERT INTO transfer_history (id, direction, status, started_at) "
        "VALUES ('t1', 'outgoing', 'completed', 5);");
  }
  {
    auto store = open();
    ASSERT_TRUE(history_set_transport(store, "t1", "quic"));
  }
  SqlFile look(share_db());
  const std::string schema_query = "SELECT sql FROM sqlite_master WHERE name = 'transfer_history'";
  // SQLite keeps a table's CREATE text in sqlite_master and rewrites it when a column is added.
  // Comparing this text before and after the second open therefore shows whether the upgrade ran
  // again.
  const Rows schema = look.rows(schema_query);
  EXPECT_NE(schema.at(0).at(0).find("transport TEXT"), std::string::npos);
  { auto again = open(); }
  EXPECT_EQ(look.rows(schema_query), schema);
  EXPECT_EQ(look.rows("SELECT id, transport FROM transfer_history"), (Rows{{"t1", "quic"}}));
}

// One starting state of identity.db and what a single open of the store must make of it: the rows
// in share.db, whether the old table is still there, and the message logged.
struct LegacyCase {
  const char* name;
  const char* identity_sql;  // nullptr: no identity.db at all
  Rows share_rows;           // id, status, transport after the open
  bool legacy_table_left;
  const char* logged;  // the one store event expected, or nullptr
};

class LegacyImport : public HistoryStoreTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyImport, CopiesRowsOnceAndDropsTheOldTableOnlyAfterACompleteCopy) {
  const LegacyCase& c = GetParam();
  if (c.identity_sql != nullptr) {
    SqlFile identity(identity_db());
    // An unrelated table sits beside the legacy one, and its row is read back at the end to show
    // that the import leaves the rest of identity.db alone.
    identity.exec(
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT INTO settings VALUES ('k', 'v');");
    identity.exec(c.identity_sql);
  }
  log::ScopedCapture capture;
  { auto store = open(); }

  SqlFile share(share_db());
  EXPECT_EQ(share.rows("SELECT id, status, IFNULL(transport, 'NULL') FROM transfer_history "
                       "ORDER BY id"),
            c.share_rows);
  std::vector<std::string> store_events;
  // Other modules may log during the open as well, so events are narrowed to the store's own
  // target before the exact comparison. An extra store event fails the case just as a missing one
  // does.
  for (const auto& event : capture.events()) {
    if (event.target == kHistoryLogTarget) store_events.push_back(event.message);
  }
  EXPECT_EQ(store_events,
            c.logged == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  // This has to come before an SqlFile is opened on that path, because opening one creates the
  // file, as the setup above relies on. It checks that looking for legacy rows does not leave an
  // empty identity.db behind.
  if (c.identity_sql == nullptr) {
    EXPECT_FALSE(std::filesystem::exists(identity_db()));
    return;
  }
  SqlFile identity(identity_db());
  EXPECT_EQ(identity.rows("SELECT count(*) FROM sqlite_master WHERE name = 'transfer_history'"),
            (Rows{{c.legacy_table_left ? "1" : "0"}}));
  EXPECT_EQ(identity.rows("SELECT value FROM settings"), (Rows{{"v"}}));
}

// "SELECT 1;" makes an identity.db that holds settings but no legacy table. Without a transport
// column the rows still copy, with NULL in its place, and a NULL file name is no obstacle. Without
// a status column the copy fails, so nothing arrives in share.db and the old table stays. An empty
// legacy table is dropped without a message, since no row was moved.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyImport,
    ::testing::Values(
        LegacyCase{"NoIdentityDb", nullptr, {}, false, nullptr},
        LegacyCase{"NoLegacyTable", "SELECT 1;", {}, false, nullptr},
        LegacyCase{"WithoutTransport",
                   "CREATE TABLE transfer_history (id TEXT PRIMARY KEY, direction TEXT, "
                   "status TEXT, started_at INTEGER, file_name TEXT);"
                   "INSERT INTO transfer_history VALUES ('a', 'incoming', 'completed', 1, 'x');"
                   "INSERT INTO transfer_history VALUES ('b', 'outgoing', 'failed', 2, NULL);",
                   {{"a", "completed", "NULL"}, {"b", "failed", "NULL"}},
                   false,
                   "migrated transfer history into share.db"},
        LegacyCase{"WithoutStatus",
                   "CREATE TABLE transfer_history (id TEXT PRIMARY KEY, direction TEXT, "
                   "started_at INTEGER);"
                   "INSERT INTO transfer_history VALUES ('a', 'incoming', 1);",
                   {},
                   true,
                   "transfer-history migration failed; leaving legacy rows in place"},
        LegacyCase{"EmptyLegacyTable",
                   "CREATE TABLE transfer_history (id TEXT PRIMARY KEY, direction TEXT, "
                   "status TEXT, started_at INTEGER);",
                   {},
                   false,
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryStoreTest, ASecondOpenAfterAnImportFindsNothingLeftToImport) {
  {
    SqlFile identity(identity_db());
    // The legacy status is 'completed' and is changed to "failed" after the import, so the two
    // values tell an untouched row from one that was imported again.
    identity.exec(
        "CREATE TABLE transfer_history (id TEXT PRIMARY KEY, direction TEXT, status TEXT, "
        "started_at INTEGER);"
        "INSERT INTO transfer_history VALUES ('a', 'incoming', 'completed', 1);");
  }
  { auto store = open(); }
  {
    auto store = open();
    ASSERT_TRUE(history_set_status(store, "a", "failed", 9, std::nullopt));
  }
  // Capturing starts after the first two opens, so the message of the real import is not among the
  // events searched below.
  log::ScopedCapture capture;
  auto store = open();
  const auto rows = history_list(store, 100, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().status, "failed");  // not overwritten by a second import
  EXPECT_TRUE(capture.find("migrated transfer history into share.db").empty());
}

// By start time the rows run new (40), clip (30), unnamed (20), old (10). Excluding ".slatebox"
// removes clip and leaves new, unnamed, old. The second listing excludes nothing and stops after
// two, which gives new and clip.
TEST_F(HistoryStoreTest, ListLeavesOutExcludedNamesButKeepsNullNamesNewestFirstUpToTheLimit) {
  auto store = open();
  ASSERT_TRUE(history_insert(store, row_of("old", "incoming", 10, "photo.jpg")));
  ASSERT_TRUE(history_insert(store, row_of("clip", "incoming", 30, ".slatebox")));
  ASSERT_TRUE(history_insert(store, row_of("new", "outgoing", 40, "b.txt")));
  ASSERT_TRUE(history_insert(store, row_of("unnamed", "incoming", 20, "")));
  {
    SqlFile raw(share_db());
    // HistoryRow holds the name as a plain string, so a NULL has to be written by raw SQL. In SQL
    // a NULL compared with an excluded name yields NULL rather than true, so a simple NOT IN
    // filter would lose this row.
    raw.exec("UPDATE transfer_history SET file_name = NULL, file_size = NULL WHERE id = 'unnamed'");
  }
  const std::vector<std::string> excluded{".slatebox"};
  const auto listed = history_list(store, 100, excluded);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> ids;
  for (const auto& row : *listed)
    ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "unnamed", "old"}));
  // A NULL name reads back as an empty string and a NULL size as zero, not as a decoding error.
  EXPECT_EQ(listed->at(1).file_name, "");
  EXPECT_EQ(listed->at(1).file_size, 0u);

  const auto limited = history_list(store, 2, {});
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 2u);
  EXPECT_EQ(limited->at(0).id, "new");
  EXPECT_EQ(limited->at(1).id, "clip");
}

// Received texts are kept up to a count and a size, oldest dropped first; file rows and
// outgoing texts are never dropped for them, and the newest text stays even when it is
// larger than the size bound on its own.
TEST_F(HistoryStoreTest, IncomingTextsAreTrimmedOldestFirstToTheirBounds) {
  const auto text_row = [](std::string id, std::string direction, std::uint64_t started_at,
                           std::size_t length) {
    HistoryRow row = row_of(std::move(id), std::move(direction), started_at, ".text");
    row.text_content = std::string(length, 'x');
    return row;
  };
  struct Case {
    const char* name;
    TextHistoryBound bound;
    std::vector<std::string> kept;
  };
  // Each bound is a count and then a size. The four incoming texts hold 10 bytes each, 40 in
  // total, and the 50 bytes of "out" do not count. A size of 40 therefore keeps them all, while 39
  // drops t1 and leaves 30. With a size of 5 even t4 alone is over, yet it stays.
  const Case cases[] = {
      {"at the count", {4, 1000}, {"file", "out", "t1", "t2", "t3", "t4"}},
      {"one past the count", {3, 1000}, {"file", "out", "t2", "t3", "t4"}},
      {"at the size", {10, 40}, {"file", "out", "t1", "t2", "t3", "t4"}},
      {"one byte past the size", {10, 39}, {"file", "out", "t2", "t3", "t4"}},
      {"newest alone too large", {10, 5}, {"file", "out", "t4"}},
  };
  for (const Case& c : cases) {
    // Trimming deletes rows, so each case starts from a database of its own.
    orb::test::TempDir dir{"texts"};
    auto opened = history_store_open(dir.path());
    ASSERT_TRUE(opened);
    HistoryStore& store = *opened;
    ASSERT_TRUE(history_insert(store, row_of("file", "incoming", 1, "photo.jpg")));
    ASSERT_TRUE(history_insert(store, text_row("out", "outgoing", 2, 50)));
    ASSERT_TRUE(history_insert(store, text_row("t1", "incoming", 3, 10)));
    ASSERT_TRUE(history_insert(store, text_row("t2", "incoming", 4, 10)));
    // Same second as t2: insertion order breaks the tie.
    ASSERT_TRUE(history_insert(store, text_row("t3", "incoming", 4, 10)));
    ASSERT_TRUE(history_insert(store, text_row("t4", "incoming", 5, 10)));
    const auto dropped = history_trim_incoming_texts(store, c.bound);
    ASSERT_TRUE(dropped) << c.name << ": " << dropped.error().display();
    const auto listed = history_list(store, 100, {});
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& row : *listed)
      ids.push_back(row.id);
    // The listing comes newest first, while the expected ids are written in alphabetical order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.kept) << c.name;
    // Six rows go in, so a case that keeps three must report three dropped.
    EXPECT_EQ(*dropped, 6 - c.kept.size()) << c.name;
  }
}

TEST_F(HistoryStoreTest, InsertWithAnExistingIdReplacesTheWholeRow) {
  auto store = open();
  HistoryRow first = row_of("t", "outgoing", 1);
  first.transport = "tcp";
  ASSERT_TRUE(history_insert(store, first));
  ASSERT_TRUE(history_add_report_id(store, "t", "crash", "r1"));
  // This row leaves transport unset, so the comparison below fails if "tcp" from the first row
  // survives. An insert under a taken id must replace the row, not merge into it.
  HistoryRow second = row_of("t", "outgoing", 2, "other.bin");
  ASSERT_TRUE(history_insert(store, second));
  const auto listed = history_list(store, 10, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<HistoryRow>{second});
}

TEST_F(HistoryStoreTest, AnIncomingInsertNeverTouchesARowThatHoldsItsId) {
  auto store = open();
  HistoryRow outgoing = row_of("shared-id", "outgoing", 7);
  outgoing.peer_device_id = "device-A";
  outgoing.status = "completed";
  outgoing.save_path = "/home/me/a.txt";
  ASSERT_TRUE(history_insert(store, outgoing));

  HistoryRow incoming = row_of("shared-id", "incoming", 8, "evil.txt");
  incoming.peer_device_id = "device-B";
  // The result has three outcomes: an error, an empty optional when the row was inserted, or the
  // direction and peer of the row that already holds the id. A taken id is thus a successful
  // answer that the caller has to inspect.
  const auto held = history_insert_incoming(store, incoming);
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(*held, (HeldHistoryId{"outgoing", "device-A"}));

  HistoryRow fresh = row_of("free-id", "incoming", 9);
  const auto inserted = history_insert_incoming(store, fresh);
  ASSERT_TRUE(inserted);
  EXPECT_FALSE(inserted->has_value());

  const auto listed = history_list(store, 10, {});
  ASSERT_TRUE(listed);
  // The outgoing row is compared in full, so any column changed by the refused insert would show.
  // The fresh row comes first because it started at 9, against 7.
  EXPECT_EQ(*listed, (std::vector<HistoryRow>{fresh, outgoing}));
}

TEST_F(HistoryStoreTest, AnIncomingInsertStillFailsOnOtherConstraints) {
  auto store = open();
  HistoryRow row = row_of("x", "incoming", 1);
  row.started_at = std::uint64_t{1} << 63;  // past what SQLite stores
  const auto inserted = history_insert_incoming(store, row);
  // A value that cannot be stored must surface as an error. If the insert ignored every failure
  // the way it tolerates a taken id, this row would be lost without a sign.
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().kind(), ShareError::Kind::Database);
  EXPECT_EQ(inserted.error().database_error().code, SQLITE_RANGE);
}

TEST_F(HistoryStoreTest, ReportIdsAppendInOrderAndStartOverFromNullOrMalformedText) {
  auto store = open();
  ASSERT_TRUE(history_insert(store, row_of("t", "outgoing", 1)));
  SqlFile raw(share_db());
  const std::string query = "SELECT IFNULL(report_ids_json, 'NULL') FROM transfer_history";

  ASSERT_TRUE(history_add_report_id(store, "t", "failure", "r1"));
  EXPECT_EQ(raw.rows(query), (Rows{{R"([{"kind":"failure","id":"r1"}])"}}));
  // The quote inside the id has to be escaped when the list is written back, or the stored text
  // would stop being valid JSON.
  ASSERT_TRUE(history_add_report_id(store, "t", "crash", "r\"2"));
  EXPECT_EQ(raw.rows(query),
            (Rows{{R"([{"kind":"failure","id":"r1"},{"kind":"crash","id":"r\"2"}])"}}));

  // This is well-formed JSON, but its kind is a number and it has no id. The next append discards
  // the old list and starts a new one holding just r3.
  raw.exec("UPDATE transfer_history SET report_ids_json = '[{\"kind\": 1}]'");
  ASSERT_TRUE(history_add_report_id(store, "t", "diag", "r3"));
  EXPECT_EQ(raw.rows(query), (Rows{{R"([{"kind":"diag","id":"r3"}])"}}));

  // Appending to an unknown id succeeds without effect: the row count stays at one.
  ASSERT_TRUE(history_add_report_id(store, "missing", "diag", "r4"));
  EXPECT_EQ(raw.rows("SELECT count(*) FROM transfer_history"), (Rows{{"1"}}));
}

TEST_F(HistoryStoreTest, FailureIsNoneForUnknownIdsAndRowsWithoutOne) {
  auto store = open();
  ASSERT_TRUE(history_insert(store, row_of("t", "outgoing", 1)));
  // value() throws if the call returned an error, so an unknown id must count as success with
  // nothing found, the same as a row that has no failure.
  EXPECT_EQ(history_get_failure(store, "nope").value(), std::nullopt);
  EXPECT_EQ(history_get_failure(store, "t").value(), std::nullopt);
  // Two different JSON texts are stored, so the check below also shows that the failure column is
  // the one read back, not the diagnosis column.
  ASSERT_TRUE(history_set_failure_columns(store, "t", "transfer.io", "{\"f\":1}", "{\"d\":2}"));
  EXPECT_EQ(history_get_failure(store, "t").value(), std::optional<std::string>("{\"f\":1}"));
}

// Each row uses its status as its id, which keeps the original status visible after the update.
// "sending" and "pending" are the open ones and become "failed" with completion time 99 and the
// error code. The finished rows keep NULL in both columns.
TEST_F(HistoryStoreTest, MarkInterruptedClosesOnlyOpenRows) {
  auto store = open();
  for (const char* status : {"sending", "pending", "completed", "rejected"}) {
    HistoryRow row = row_of(status, "incoming", 1);
    row.status = status;
    ASSERT_TRUE(history_insert(store, row));
  }
  ASSERT_TRUE(history_mark_interrupted(store, 99, "transfer.connection_lost", "{}", "{}"));
  // The byte count can still be set on a finished row, and it changes that row alone; the other
  // three stay at 0.
  ASSERT_TRUE(history_set_bytes(store, "completed", 42));
  SqlFile raw(share_db());
  EXPECT_EQ(raw.rows("SELECT id, status, IFNULL(completed_at, 'NULL'), IFNULL(error_code, "
                     "'NULL'), bytes_transferred FROM transfer_history ORDER BY id"),
            (Rows{{"completed", "completed", "NULL", "NULL", "42"},
                  {"pending", "failed", "99", "transfer.connection_lost", "0"},
                  {"rejected", "rejected", "NULL", "NULL", "0"},
                  {"sending", "failed", "99", "transfer.connection_lost", "0"}}));
  // The result is the number of rows removed, so clearing an empty history is a success with 0.
  EXPECT_EQ(history_delete_all(store).value(), 4u);
  EXPECT_EQ(history_delete_all(store).value(), 0u);
}

TEST_F(HistoryStoreTest, ARowThatDoesNotDecodeFailsTheWholeList) {
  auto store = open();
  ASSERT_TRUE(history_insert(store, row_of("t", "outgoing", 1)));
  {
    SqlFile raw(share_db());
    // A size of -1 has no unsigned value. Unlike the NULL size that reads as 0, it makes the whole
    // listing an error rather than leaving out the one bad row.
    raw.exec("UPDATE transfer_history SET file_size = -1");
  }
  const auto listed = history_list(store, 10, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ShareError::Kind::Database);
}

TEST(TransferPerfTable, TakeGivesTheRecordOnceThenNothing) {
  TransferPerfTable table;
  const auto id = proto::uuid_new_v4();
  perf_table_insert(table, id, TransferPerfRecord{"tcp", 10, 1, 0.08, 3});
  // A second insert under the same id replaces the first record, so the take below returns the
  // "quic" one and leaves nothing behind it.
  perf_table_insert(table, id, TransferPerfRecord{"quic", 20, 2, 0.08, 4});
  EXPECT_EQ(perf_table_take(table, id), (TransferPerfRecord{"quic", 20, 2, 0.08, 4}));
  EXPECT_EQ(perf_table_take(table, id), std::nullopt);
}

}  // namespace
}  // namespace orb::share
