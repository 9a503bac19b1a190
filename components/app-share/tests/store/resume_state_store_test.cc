// The resume-state store on real database files with its real writer thread: the schema,
// what lookups see, how queued writes are batched into commits, failing writes, a writer
// that faults, and draining when the last handle goes.
#include "orb/share/store/resume_state_store.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <thread>

#include "coroutine_run.h"
#include "orb/log/capture_sink.h"
#include "sql_rows.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;
using testing::run_to_end;
using testing::SqlFile;
using Rows = std::vector<std::vector<std::string>>;

const proto::Uuid kSender{{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

proto::Uuid transfer(std::uint8_t n) {
  proto::Uuid id{};
  id.bytes[0] = n;
  id.bytes[6] = 0x40;
  id.bytes[8] = 0x80;
  return id;
}

ResumeKey key_of(std::string file_key, std::uint64_t size = 100) {
  return ResumeKey{std::move(file_key), kSender, size};
}

// A latch the writer waits on before its takes while the test queues operations.
class WriterHold {
 public:
  void wait_released() {
    std::unique_lock lock(mutex_);
    released_signal_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_signal_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_signal_;
  bool released_ = false;
};

int count_commit(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return 0;
}

class ResumeStateStoreTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "transfer_state.db"; }

  ResumeStateStore open(ResumeStateOptions options = {}) {
    if (!options.now_seconds) options.now_seconds = [this] { return ++clock_seconds_; };
    auto store = resume_state_open(db(), std::move(options));
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }

  static void upsert(const ResumeStateStore& store, const proto::Uuid& id, const ResumeKey& key,
                     std::uint64_t bytes, std::optional<fs::path> save_dir = fs::path("/save")) {
    ASSERT_TRUE(resume_state_enqueue_upsert(store, id, key, bytes, "/save/" + key.file_key,
                                            save_dir, 1, 4096));
  }

  orb::test::TempDir dir_{"state"};
  std::atomic<std::uint64_t> clock_seconds_{1000};
};

TEST_F(ResumeStateStoreTest, TheWriterIsAThreadOfItsOwnNamedTransferState) {
  std::promise<std::string> name;
  ResumeStateOptions options;
  options.on_writer_start = [&name](identity::SqliteConnection&) {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  };
  auto store = open(std::move(options));
  EXPECT_EQ(name.get_future().get(), "transfer-state");
  ASSERT_TRUE(resume_state_shutdown(store));
}

TEST_F(ResumeStateStoreTest, OpeningDropsOlderLayoutsAndKeepsCurrentRows) {
  {
    auto first = open();
    upsert(first, transfer(1), key_of("a.txt"), 10);
    ASSERT_TRUE(resume_state_shutdown(first));
  }
  {
    SqlFile raw(db());
    raw.exec(
        "CREATE TABLE transfer_state (x); CREATE TABLE transfer_state_v7 (x);"
        "CREATE TABLE transfer_state_v8 (x); INSERT INTO transfer_state_v8 VALUES (1);");
  }
  auto store = open();
  const auto row = run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "a.txt"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->bytes_confirmed, 10u);
  SqlFile raw(db());
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (Rows{{"transfer_accepted"}, {"transfer_state_v9"}}));
  // The writer runs on a thread of its own; it is let go before the test's folder.
  EXPECT_TRUE(resume_state_shutdown(store));
}

// An offer's checkpoints come back in one answer: every row of its transfer, none of another.
TEST_F(ResumeStateStoreTest, TheRowsOfATransferComeBackTogether) {
  auto store = open();
  upsert(store, transfer(1), key_of("a.txt"), 10);
  upsert(store, transfer(1), key_of("b.txt"), 20);
  upsert(store, transfer(2), key_of("a.txt"), 30);
  const auto rows = run_to_end(resume_state_rows_of_transfer(store, transfer(1)));
  ASSERT_TRUE(rows) << rows.error().display();
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& row : *rows)
    seen.emplace_back(row.file_key, row.bytes_confirmed);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", 10}, {"b.txt", 20}}));
  const auto none = run_to_end(resume_state_rows_of_transfer(store, transfer(3)));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(resume_state_shutdown(store));
}

// A table made before rows carried the proven key gains the nullable column and keeps its
// rows (keyless, so no connection resumes from them); new rows store the key as 64
// lower-case hex digits, a by-key lookup with a proven key sees only that key's rows, and a
// stored key that is not 64 lower-case hex digits proves nothing.
TEST_F(ResumeStateStoreTest, RowsCarryTheProvenPeerKeyAndOldTablesGainTheColumn) {
  {
    SqlFile raw(db());
    raw.exec(
        "CREATE TABLE transfer_state_v9 (transfer_id TEXT NOT NULL, sender_device_id TEXT NOT "
        "NULL, file_key TEXT NOT NULL, file_size INTEGER NOT NULL, bytes_confirmed INTEGER NOT "
        "NULL, file_path TEXT NOT NULL, save_dir TEXT, total_chunks INTEGER NOT NULL, chunk_size "
        "INTEGER NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (transfer_id, file_key));");
    const std::string insert = "INSERT INTO transfer_state_v9 VALUES ('" +
                               proto::uuid_to_string(transfer(1)) + "', '" +
                               proto::uuid_to_string(kSender) +
                               "', 'old.txt', 100, 10, '/save/old.txt', NULL, 1, 4096, 5);";
    raw.exec(insert.c_str());
  }
  auto store = open();
  const auto old = run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "old.txt"));
  ASSERT_TRUE(old && *old) << (old ? "" : old.error().display());
  EXPECT_EQ((*old)->peer_key, std::nullopt);

  PeerKey alice{};
  alice.fill(0xAB);
  alice[31] = 0x0F;
  PeerKey mallory{};
  mallory.fill(0x11);
  EXPECT_FALSE(resume_checkpoint_proven_by(**old, alice));

  ASSERT_TRUE(resume_state_enqueue_upsert(store, transfer(2), key_of("a.txt"), 10, "/save/a",
                                          std::nullopt, 1, 4096, alice));
  ASSERT_TRUE(resume_state_enqueue_upsert(store, transfer(3), key_of("a.txt"), 20, "/save/a",
                                          std::nullopt, 1, 4096, mallory));
  const auto newest = run_to_end(resume_state_lookup_by_key(store, key_of("a.txt")));
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->transfer_id, transfer(3));
  const auto alices = run_to_end(resume_state_lookup_by_key(store, key_of("a.txt"), alice));
  ASSERT_TRUE(alices && *alices);
  EXPECT_EQ((*alices)->transfer_id, transfer(2));
  EXPECT_EQ((*alices)->peer_key, std::optional<PeerKey>(alice));
  EXPECT_TRUE(resume_checkpoint_proven_by(**alices, alice));
  EXPECT_FALSE(resume_checkpoint_proven_by(**alices, mallory));
  PeerKey nobody{};
  EXPECT_EQ(run_to_end(resume_state_lookup_by_key(store, key_of("a.txt"), nobody)).value(),
            std::nullopt);

  ASSERT_TRUE(resume_state_shutdown(store));
  std::string alice_hex;
  for (int i = 0; i < 31; ++i) alice_hex += "ab";
  alice_hex += "0f";
  {
    SqlFile raw(db());
    EXPECT_EQ(raw.rows("SELECT peer_key FROM transfer_state_v9 WHERE file_key = 'a.txt' ORDER BY "
                       "created_at"),
              (Rows{{alice_hex}, {std::string(64, '1')}}));
    raw.exec("UPDATE transfer_state_v9 SET peer_key = upper(peer_key)");
  }
  auto reopened = open();
  const auto upper = run_to_end(resume_state_lookup_by_transfer(reopened, transfer(2), "a.txt"));
  ASSERT_TRUE(upper && *upper);
  EXPECT_EQ((*upper)->peer_key, std::nullopt);
  EXPECT_EQ(peer_key_parse(alice_hex), std::optional<PeerKey>(alice));
  EXPECT_EQ(peer_key_hex(alice), alice_hex);
  // The writer ends within the test, not while the next one runs or the process exits.
  EXPECT_TRUE(resume_state_shutdown(reopened));
}

TEST_F(ResumeStateStoreTest, LookupsSeeEveryWriteQueuedBeforeThem) {
  auto store = open();
  upsert(store, transfer(1), key_of("a.txt"), 10, std::nullopt);
  upsert(store, transfer(1), key_of("a.txt"), 20, std::nullopt);
  const auto row = run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "a.txt"));
  ASSERT_TRUE(row) << row.error().display();
  const ResumeCheckpoint expected{transfer(1),   "a.txt",      kSender, 100, 20,
                                  "/save/a.txt", std::nullopt, 1,       4096};
  EXPECT_EQ(*row, std::optional<ResumeCheckpoint>(expected));
  SqlFile raw(db());
  EXPECT_EQ(raw.rows("SELECT count(*), IFNULL(save_dir, 'NULL'), created_at FROM "
                     "transfer_state_v9"),
            (Rows{{"1", "NULL", "1002"}}));
  // The writer ends within the test, not while the next one runs or the process exits.
  EXPECT_TRUE(resume_state_shutdown(store));
}

TEST_F(ResumeStateStoreTest, NewestRowsAndRowsOfTheSameFileUnderOtherTransfers) {
  auto store = open();
  upsert(store, transfer(1), key_of("a.txt"), 1);
  upsert(store, transfer(1), key_of("c.txt"), 3);
  upsert(store, transfer(1), key_of("b.txt"), 2);
  upsert(store, transfer(2), key_of("a.txt"), 7);
  const auto latest = run_to_end(resume_state_latest_for_transfer(store, transfer(1)));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->file_key, "b.txt");
  EXPECT_EQ(run_to_end(resume_state_latest_for_transfer(store, transfer(9))).value(), std::nullopt);

  const auto by_key = run_to_end(resume_state_lookup_by_key(store, key_of("a.txt")));
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ((*by_key)->transfer_id, transfer(2));
  EXPECT_EQ(run_to_end(resume_state_lookup_by_key(store, key_of("a.txt", 101))).value(),
            std::nullopt);

  ASSERT_TRUE(resume_state_enqueue_clear_file(store, transfer(1), "b.txt"));
  const auto after_clear = run_to_end(resume_state_latest_for_transfer(store, transfer(1)));
  EXPECT_EQ((*after_clear)->file_key, "c.txt");
  ASSERT_TRUE(resume_state_enqueue_clear_transfer(store, transfer(1)));
  EXPECT_EQ(run_to_end(resume_state_latest_for_transfer(store, transfer(1))).value(), std::nullopt);
  EXPECT_TRUE(run_to_end(resume_state_lookup_by_transfer(store, transfer(2), "a.txt")).value());
  // The writer ends within the test, not while the next one runs or the process exits.
  EXPECT_TRUE(resume_state_shutdown(store));
}

TEST_F(ResumeStateStoreTest, WritesQueuedWhileTheWriterIsBusyShareOneCommitUpToALookup) {
  constexpr int kWrites = 20;
  WriterHold hold;
  std::atomic<int> commits{0};
  std::atomic<int> takes{0};
  ResumeStateOptions options;
  options.on_writer_start = [&commits](identity::SqliteConnection& connection) {
    sqlite3_commit_hook(connection.handle(), count_commit, &commits);
  };
  options.before_take = [&] {
    if (takes.fetch_add(1) == 0) hold.wait_released();
  };
  auto store = open(std::move(options));

  for (int i = 1; i <= kWrites; ++i)
    upsert(store, transfer(1), key_of("a.txt"), i);
  boost::asio::io_context context;
  auto looked_up =
      boost::asio::co_spawn(context, resume_state_lookup_by_transfer(store, transfer(1), "a.txt"),
                            boost::asio::use_future);
  context.poll();  // the lookup is queued before the next writes
  for (int i = 1; i <= kWrites; ++i)
    upsert(store, transfer(1), key_of("b.txt"), i);
  hold.release();
  context.run();
  const auto seen = looked_up.get();
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->bytes_confirmed, std::uint64_t{kWrites});
  const auto second = run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "b.txt"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->bytes_confirmed, std::uint64_t{kWrites});
  EXPECT_EQ(commits.load(), 2);
  ASSERT_TRUE(resume_state_shutdown(store));  // the hooks above live on this stack
}

void count_row_change(void* counter, int, const char*, const char*, sqlite3_int64) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

TEST_F(ResumeStateStoreTest, UpsertsWithinOneIntervalCommitOnceAndTheLastOfAFileWins) {
  std::atomic<int> commits{0};
  std::atomic<int> row_changes{0};
  ResumeStateOptions options;
  options.commit_interval = std::chrono::seconds(30);  // only the lookup ends the wait
  options.on_writer_start = [&](identity::SqliteConnection& connection) {
    sqlite3_commit_hook(connection.handle(), count_commit, &commits);
    sqlite3_update_hook(connection.handle(), count_row_change, &row_changes);
  };
  auto store = open(std::move(options));
  upsert(store, transfer(1), key_of("a.txt"), 1);
  ASSERT_TRUE(run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "a.txt")).value());
  ASSERT_EQ(commits.load(), 1);  // the first write of an idle store is not held back
  row_changes = 0;
  // A clear between upserts of a file keeps its place: the file's row is gone and the
  // upsert after it is all that remains of it.
  upsert(store, transfer(1), key_of("a.txt"), 2);
  upsert(store, transfer(1), key_of("b.txt"), 7);
  ASSERT_TRUE(resume_state_enqueue_clear_file(store, transfer(1), "a.txt"));
  for (std::uint64_t bytes = 3; bytes <= 50; ++bytes)
    upsert(store, transfer(1), key_of("a.txt"), bytes);
  const auto seen = run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "a.txt"));
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->bytes_confirmed, 50u);
  const auto other = run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "b.txt"));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->bytes_confirmed, 7u);
  EXPECT_EQ(commits.load(), 2);
  // upsert a (2), upsert b, the clear, one upsert a for 3..50.
  EXPECT_EQ(row_changes.load(), 4);
  ASSERT_TRUE(resume_state_shutdown(store));  // the hooks above live on this stack
}

TEST_F(ResumeStateStoreTest, AHeldBackCheckpointReachesTheFileWithinOneInterval) {
  ResumeStateOptions options;
  options.commit_interval = std::chrono::milliseconds(100);
  auto store = open(std::move(options));
  upsert(store, transfer(1), key_of("a.txt"), 1);
  ASSERT_TRUE(run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "a.txt")).value());
  upsert(store, transfer(1), key_of("a.txt"), 9);  // held back: a commit just happened
  // No lookup, no shutdown: only the interval brings it to the file another process reads.
  SqlFile raw(db());
  const Rows expected{{"9"}};
  Rows rows;
  for (int i = 0; i < 200 && rows != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    rows = raw.rows("SELECT bytes_confirmed FROM transfer_state_v9");
  }
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(resume_state_shutdown(store));
}

TEST_F(ResumeStateStoreTest, AWriteThatCannotBeStoredIsSkippedAndTheRestCommitted) {
  WriterHold hold;
  std::atomic<int> takes{0};
  ResumeStateOptions options;
  options.before_take = [&] {
    if (takes.fetch_add(1) == 0) hold.wait_released();
  };
  auto store = open(std::move(options));
  log::ScopedCapture capture;
  for (int i = 0; i < 10; ++i) {
    // The third write's size is past what SQLite stores.
    const std::uint64_t size = i == 2 ? (std::uint64_t{1} << 63) : 100;
    ASSERT_TRUE(resume_state_enqueue_upsert(store, transfer(1), key_of(std::to_string(i), size), 1,
                                            "/p", std::nullopt, 1, 1));
  }
  hold.release();
  ASSERT_TRUE(resume_state_shutdown(store));
  SqlFile raw(db());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM transfer_state_v9"), (Rows{{"9"}}));
  EXPECT_EQ(capture.find("failed to persist transfer resume state").size(), 1u);
  const auto stopped = capture.find("transfer state store writer stopped after draining its queue");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field("writes_applied"), "9");
}

TEST_F(ResumeStateStoreTest, ARowThatDoesNotDecodeAnswersDatabaseAndTheWriterGoesOn) {
  auto store = open();
  {
    SqlFile raw(db());
    raw.exec(
        "INSERT INTO transfer_state_v9 VALUES ('not-a-uuid', "
        "'aa010203-0405-0607-0809-0a0b0c0d0e0f', 'k', 1, 1, '/p', NULL, 1, 1, 1, NULL)");
  }
  const auto bad = run_to_end(resume_state_lookup_by_key(store, ResumeKey{"k", kSender, 1}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ShareError::Kind::Database);
  EXPECT_NE(bad.error().text().find("transfer_id"), std::string::npos) << bad.error().text();
  upsert(store, transfer(3), key_of("ok"), 5);
  EXPECT_TRUE(run_to_end(resume_state_lookup_by_transfer(store, transfer(3), "ok")).value());
  // The writer ends within the test, not while the next one runs or the process exits.
  EXPECT_TRUE(resume_state_shutdown(store));
}

TEST_F(ResumeStateStoreTest, AFaultedWriterLeavesTheStoreUnavailableEverywhere) {
  std::atomic<int> takes{0};
  ResumeStateOptions options;
  options.before_take = [&takes] {
    if (takes.fetch_add(1) == 1) throw std::runtime_error("injected fault");
  };
  log::ScopedCapture capture;
  auto store = open(std::move(options));
  upsert(store, transfer(1), key_of("a.txt"), 1);
  // The lookup is answered before the writer's second take faults it or fails with it.
  (void)run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "a.txt"));
  ASSERT_TRUE(resume_state_shutdown(store));
  const auto stopped = capture.find(
      "transfer state store writer stopped without draining; resume checkpoints are no longer "
      "persisted");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, log::Level::Warn);

  const auto unavailable = ShareError::state_store_unavailable();
  EXPECT_EQ(resume_state_enqueue_clear_transfer(store, transfer(1)).error(), unavailable);
  EXPECT_EQ(resume_state_enqueue_clear_file(store, transfer(1), "a.txt").error(), unavailable);
  EXPECT_EQ(
      resume_state_enqueue_upsert(store, transfer(1), key_of("a"), 1, "/p", std::nullopt, 1, 1)
          .error(),
      unavailable);
  EXPECT_EQ(run_to_end(resume_state_latest_for_transfer(store, transfer(1))).error(), unavailable);
  EXPECT_EQ(run_to_end(resume_state_lookup_by_key(store, key_of("a"))).error(), unavailable);
}

// Nothing waits for a writer whose last handle is gone; its end is seen in the log.
void wait_for_drained_writer(const log::ScopedCapture& capture) {
  for (int i = 0; i < 500 && capture
                                 .find("transfer state store writer stopped after draining "
                                       "its queue")
                                 .empty();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(ResumeStateStoreTest, DroppingTheLastHandleAppliesWhatIsQueued) {
  auto hold = std::make_shared<WriterHold>();
  auto takes = std::make_shared<std::atomic<int>>(0);
  ResumeStateOptions options;
  options.before_take = [hold, takes] {
    if (takes->fetch_add(1) == 0) hold->wait_released();
  };
  log::ScopedCapture capture;
  {
    auto store = open(std::move(options));
    for (int i = 0; i < 5; ++i)
      upsert(store, transfer(1), key_of(std::to_string(i)), 1);
  }
  hold->release();
  wait_for_drained_writer(capture);
  SqlFile raw(db());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM transfer_state_v9"), (Rows{{"5"}}));
}

// Writes gathered for a commit that is an hour away are not left waiting for it once
// the last handle is gone: the writer is woken, commits them and ends.
TEST_F(ResumeStateStoreTest, DroppingTheLastHandleCommitsTheGatheredWritesAtOnce) {
  ResumeStateOptions options;
  options.commit_interval = std::chrono::hours(1);
  log::ScopedCapture capture;
  {
    auto store = open(std::move(options));
    upsert(store, transfer(1), key_of("first"), 1);
    // The first checkpoint is committed at once; the ones after it wait for the interval.
    ASSERT_TRUE(run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "first")).value());
    upsert(store, transfer(1), key_of("0"), 1);
    // Time for the writer to take that one and settle into its wait for the interval
    // (were it still taking, it would see the queue's end without being woken).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 1; i < 5; ++i)
      upsert(store, transfer(1), key_of(std::to_string(i)), 1);
  }
  wait_for_drained_writer(capture);
  SqlFile raw(db());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM transfer_state_v9"), (Rows{{"6"}}));
}

TransferOffer file_offer(std::string name, std::uint64_t size) {
  TransferOffer offer;
  offer.file_name = std::move(name);
  offer.file_size = size;
  offer.sender_device_id = kSender;
  return offer;
}

OfferedFiles files_of(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  std::vector<TransferOffer> offers;
  for (const auto& [name, size] : entries)
    offers.push_back(file_offer(name, size));
  return offered_files(offers);
}

const PeerKey kKeyA = [] {
  PeerKey key{};
  key.fill(0xA1);
  return key;
}();
const PeerKey kKeyB = [] {
  PeerKey key{};
  key.fill(0xB2);
  return key;
}();

// Transfer 1 accepted on key A for a.txt and b.txt: which re-offers continue it.
// A transfer's acceptance is written the moment the user accepts, its first checkpoint
// a moment later: the acceptance's commit must not hold that checkpoint back for an
// interval, or a receiver killed within it has nothing to resume from.
TEST_F(ResumeStateStoreTest, AnAcceptanceDoesNotHoldBackTheFirstCheckpointAfterIt) {
  ResumeStateOptions options;
  options.commit_interval = std::chrono::seconds(30);
  auto store = open(std::move(options));
  ASSERT_TRUE(resume_state_enqueue_accepted(
      store, AcceptedOffer{transfer(1), kKeyA, files_of({{"a.txt", 10}}), "/save"}));
  SqlFile raw(db());
  const Rows accepted{{"1"}};
  Rows rows;
  for (int i = 0; i < 400 && rows != accepted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    rows = raw.rows("SELECT count(*) FROM transfer_accepted");
  }
  ASSERT_EQ(rows, accepted);
  upsert(store, transfer(1), key_of("a.txt"), 4);
  // No lookup, no shutdown: the checkpoint reaches the file well before the interval.
  const Rows expected{{"4"}};
  rows.clear();
  for (int i = 0; i < 400 && rows != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    rows = raw.rows("SELECT bytes_confirmed FROM transfer_state_v9");
  }
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(resume_state_shutdown(store));
}

// A transfer that ended leaves nothing more to gather: its rows reach the file without
// waiting out the interval, so the next offer's lookups find no commit ahead of them.
TEST_F(ResumeStateStoreTest, ATransfersEndIsCommittedWithoutWaitingForTheInterval) {
  struct Case {
    const char* name;
    std::function<tl::expected<void, ShareError>(const ResumeStateStore&)> end;
    Rows checkpoints_left;
  };
  const std::vector<Case> cases = {
      {"rows cleared",
       [](const ResumeStateStore& store) {
         return resume_state_enqueue_clear_transfer(store, transfer(1));
       },
       Rows{}},
      {"acceptance cleared",
       [](const ResumeStateStore& store) {
         return resume_state_enqueue_clear_accepted(store, transfer(1));
       },
       Rows{{"9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db());
    ResumeStateOptions options;
    options.commit_interval = std::chrono::hours(1);
    auto store = open(std::move(options));
    upsert(store, transfer(1), key_of("a.txt"), 1);
    ASSERT_TRUE(run_to_end(resume_state_lookup_by_transfer(store, transfer(1), "a.txt")).value());
    // Held back from here on: a checkpoint was just committed.
    ASSERT_TRUE(resume_state_enqueue_accepted(
        store, AcceptedOffer{transfer(1), kKeyA, files_of({{"a.txt", 10}}), "/save"}));
    upsert(store, transfer(1), key_of("a.txt"), 9);
    ASSERT_TRUE(c.end(store));
    // No lookup, no shutdown: only the end of the transfer brings the writes to the file.
    SqlFile raw(db());
    Rows rows = raw.rows("SELECT bytes_confirmed FROM transfer_state_v9");
    for (int i = 0; i < 400 && rows != c.checkpoints_left; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      rows = raw.rows("SELECT bytes_confirmed FROM transfer_state_v9");
    }
    EXPECT_EQ(rows, c.checkpoints_left);
    EXPECT_EQ(raw.rows("SELECT count(*) FROM transfer_accepted"), (Rows{{"0"}}));
    EXPECT_TRUE(resume_state_shutdown(store));
  }
}

TEST_F(ResumeStateStoreTest, AnAcceptanceIsFoundByAReofferOfItsKeyAndFiles) {
  const OfferedFiles accepted_files = files_of({{"a.txt", 10}, {"b.txt", 20}});
  struct Case {
    const char* name;
    std::uint8_t transfer;
    PeerKey key;
    OfferedFiles files;
    std::optional<AcceptedMatch> expected;
  };
  const AcceptedOffer accepted{transfer(1), kKeyA, accepted_files, "/save"};
  const std::vector<Case> cases = {
      {"the same offer again", 1, kKeyA, accepted_files, AcceptedMatch{accepted, true}},
      {"its id with a file more", 1, kKeyA, files_of({{"a.txt", 10}, {"b.txt", 20}, {"c", 1}}),
       AcceptedMatch{accepted, false}},
      {"its id with a file changed", 1, kKeyA, files_of({{"a.txt", 10}, {"b.txt", 21}}),
       AcceptedMatch{accepted, false}},
      {"its id proven by another key", 1, kKeyB, accepted_files, std::nullopt},
      {"a new id with the same files", 2, kKeyA, accepted_files, AcceptedMatch{accepted, true}},
      {"a new id with the files reordered", 2, kKeyA, files_of({{"b.txt", 20}, {"a.txt", 10}}),
       std::nullopt},
      {"a new id with one file", 2, kKeyA, files_of({{"a.txt", 10}}), std::nullopt},
      {"a new id on another key", 2, kKeyB, accepted_files, std::nullopt},
  };
  std::atomic<std::uint64_t> now{5000};
  ResumeStateOptions options;
  options.now_seconds = [&now] { return now.load(); };
  auto store = open(std::move(options));
  ASSERT_TRUE(resume_state_enqueue_accepted(store, accepted));
  for (const auto& c : cases) {
    const auto found = run_to_end(resume_state_lookup_accepted(
        store, transfer(c.transfer), c.key, c.files, std::chrono::seconds(150)));
    ASSERT_TRUE(found) << c.name << ": " << found.error().display();
    EXPECT_EQ(*found, c.expected) << c.name;
  }
  EXPECT_TRUE(resume_state_shutdown(store));
}

// An offer's lookups answered together say what each lookup alone says: the rows of its
// transfer, the acceptance it continues, and (only when asked) its key's newest row under
// the proven key.
TEST_F(ResumeStateStoreTest, AnOffersLookupsTogetherAnswerAsEachAlone) {
  const OfferedFiles accepted_files = files_of({{"a.txt", 100}, {"b.txt", 100}});
  std::atomic<std::uint64_t> now{5000};
  ResumeStateOptions options;
  options.now_seconds = [&now] { return now++; };
  auto store = open(std::move(options));
  const auto write = [&store](std::uint8_t id, const char* file, const PeerKey& key) {
    ASSERT_TRUE(resume_state_enqueue_upsert(store, transfer(id), key_of(file), 10,
                                            std::string("/save/") + file, fs::path("/save"), 1,
                                            4096, key));
  };
  write(1, "a.txt", kKeyA);
  write(1, "b.txt", kKeyA);
  write(2, "a.txt", kKeyB);
  write(3, "c.txt", kKeyA);
  ASSERT_TRUE(resume_state_enqueue_accepted(store, {transfer(1), kKeyA, accepted_files, "/save"}));
  struct Case {
    const char* name;
    std::uint8_t transfer;
    PeerKey peer;
    OfferedFiles files;
    std::optional<ResumeKey> key;
  };
  const std::vector<Case> cases = {
      {"its own transfer again", 1, kKeyA, accepted_files, key_of("a.txt")},
      {"its own transfer, no key asked", 1, kKeyA, accepted_files, std::nullopt},
      {"a new id with the same files", 4, kKeyA, accepted_files, key_of("b.txt")},
      {"another key", 1, kKeyB, accepted_files, key_of("a.txt")},
      {"a key written by nobody", 2, kKeyB, files_of({{"z", 1}}), key_of("z", 1)},
      {"a transfer with no rows", 9, kKeyA, files_of({{"c.txt", 100}}), key_of("c.txt")},
  };
  for (const auto& c : cases) {
    const auto together = run_to_end(resume_state_lookup_offer(
        store, transfer(c.transfer), c.peer, c.files, std::chrono::seconds(150), c.key));
    ASSERT_TRUE(together) << c.name << ": " << together.error().display();
    const auto rows = run_to_end(resume_state_rows_of_transfer(store, transfer(c.transfer)));
    const auto accepted = run_to_end(resume_state_lookup_accepted(
        store, transfer(c.transfer), c.peer, c.files, std::chrono::seconds(150)));
    ASSERT_TRUE(rows && accepted && together->transfer_rows && together->accepted) << c.name;
    EXPECT_EQ(*together->transfer_rows, *rows) << c.name;
    EXPECT_EQ(*together->accepted, *accepted) << c.name;
    ASSERT_TRUE(together->by_key) << c.name;
    if (c.key) {
      const auto by_key = run_to_end(resume_state_lookup_by_key(store, *c.key, c.peer));
      ASSERT_TRUE(by_key) << c.name;
      EXPECT_EQ(*together->by_key, *by_key) << c.name;
    } else {
      EXPECT_FALSE(*together->by_key) << c.name << ": no key was asked about";
    }
  }
  const auto first = run_to_end(resume_state_lookup_offer(store, transfer(1), kKeyA,
                                                          accepted_files, std::chrono::seconds(150),
                                                          key_of("a.txt")));
  ASSERT_TRUE(first && first->transfer_rows && first->accepted && first->by_key);
  EXPECT_EQ(first->transfer_rows->size(), 2u);
  ASSERT_TRUE(*first->accepted);
  EXPECT_TRUE((*first->accepted)->same_files);
  ASSERT_TRUE(*first->by_key);
  EXPECT_EQ((*first->by_key)->transfer_id, transfer(1)) << "the row written under kKeyA";
  EXPECT_TRUE(resume_state_shutdown(store));
}

// An acceptance lasts while its transfer moves: a checkpoint renews it, the window past
// its last move ends it, a clear of its transfer or the accept of a new id for the same
// files replaces it.
TEST_F(ResumeStateStoreTest, AnAcceptanceLastsWhileItsTransferMovesAndEndsWithIt) {
  std::atomic<std::uint64_t> now{5000};
  ResumeStateOptions options;
  options.now_seconds = [&now] { return now.load(); };
  auto store = open(std::move(options));
  const OfferedFiles files = files_of({{"a.txt", 100}});
  const auto find = [&](std::uint8_t id) {
    auto found = run_to_end(
        resume_state_lookup_accepted(store, transfer(id), kKeyA, files, std::chrono::seconds(150)));
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  };
  ASSERT_TRUE(resume_state_enqueue_accepted(store, {transfer(1), kKeyA, files, "/save"}));
  now = 5100;
  upsert(store, transfer(1), key_of("a.txt"), 40);
  now = 5240;
  ASSERT_TRUE(find(1)) << "the checkpoint at 5100 keeps it";
  now = 5251;
  EXPECT_FALSE(find(1)) << "150 s past its last move";
  EXPECT_FALSE(find(2));

  now = 6000;
  ASSERT_TRUE(resume_state_enqueue_accepted(store, {transfer(1), kKeyA, files, "/save"}));
  ASSERT_TRUE(resume_state_enqueue_accepted(store, {transfer(2), kKeyA, files, "/other"}));
  const auto taken_over = find(3);
  ASSERT_TRUE(taken_over);
  EXPECT_EQ(taken_over->accepted.transfer_id, transfer(2));
  EXPECT_EQ(taken_over->accepted.save_dir, fs::path("/other"));
  const auto by_old_id = find(1);
  ASSERT_TRUE(by_old_id);
  EXPECT_EQ(by_old_id->accepted.transfer_id, transfer(2)) << "the new id's accept replaced it";

  ASSERT_TRUE(resume_state_enqueue_clear_transfer(store, transfer(2)));
  EXPECT_FALSE(find(2));
  ASSERT_TRUE(resume_state_enqueue_accepted(store, {transfer(4), kKeyA, files, "/save"}));
  ASSERT_TRUE(resume_state_enqueue_clear_accepted(store, transfer(4)));
  EXPECT_FALSE(find(4));
  EXPECT_TRUE(resume_state_shutdown(store));
  SqlFile raw(db());
  EXPECT_EQ(raw.rows("SELECT count(*) FROM transfer_accepted"), (Rows{{"0"}}));
}

// A byte-stream offer names its batch by its manifest, a QUIC one by its list of files:
// the same files are the same either way, and any change of name, size or order is not.
TEST(OfferedFiles, TheSameFilesReadTheSameFromAManifestOrAList) {
  TransferOffer first = file_offer("a.txt", 10);
  first.manifest = std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", 10}, {"b", 2}};
  EXPECT_EQ(offered_files_of_offer(first), files_of({{"a.txt", 10}, {"b", 2}}));
  EXPECT_EQ(offered_files_of_offer(file_offer("a.txt", 10)), files_of({{"a.txt", 10}}));
  const OfferedFiles two = files_of({{"a.txt", 10}, {"b", 2}});
  EXPECT_EQ(two.count, 2u);
  EXPECT_EQ(two.total_bytes, 12u);
  for (const auto& other : {files_of({{"b", 2}, {"a.txt", 10}}), files_of({{"a.txt", 10}, {"b", 3}}),
                            files_of({{"a.txt", 10}, {"c", 2}}), files_of({{"a.txtb", 10}, {"", 2}})}) {
    EXPECT_NE(other.digest, two.digest);
  }
}

TEST(OfferDisplayName, TheRelativePathWhenPresentElseTheName) {
  TransferOffer offer;
  offer.file_name = "b.txt";
  offer.file_size = 3;
  offer.sender_device_id = kSender;
  EXPECT_EQ(offer_display_name(offer), (ResumeKey{"b.txt", kSender, 3}));
  offer.relative_path = "";
  EXPECT_EQ(offer_display_name(offer).file_key, "b.txt");
  offer.relative_path = "pics/b.txt";
  EXPECT_EQ(offer_display_name(offer).file_key, "pics/b.txt");
}

}  // namespace
}  // namespace orb::share
