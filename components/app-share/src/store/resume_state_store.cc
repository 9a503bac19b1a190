/*
 * Keeps the progress of file transfers and the offers accepted for them in SQLite, so that an
 * interrupted transfer can pick up where it stopped. Opening the store prepares the tables and
 * hands the connection to one detached thread; callers reach it through a queue of StateOp values.
 * Writes return as soon as they are queued and are committed in batches, while a lookup carries a
 * reply channel and is awaited as a coroutine. Operations are handled in queue order, so a lookup
 * runs after the writes queued ahead of it were tried. The helpers at the end derive the keys and
 * digests by which offers and rows are matched.
 */
#include "orb/share/store/resume_state_store.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orb/log/log.h"
#include "orb/proto/blake3.h"
#include "orb/proto/io_error.h"
#include "orb/proto/utf8.h"
#include "orb/telemetry/crash/crash_capture.h"
#include "store/row_decode.h"

namespace orb::share {

namespace detail {

// What the writer thread and the handles share: the receiving end of the queue (which
// shutdown closes) and the moment the writer ended.
struct ResumeWriterLife {
  explicit ResumeWriterLife(rt::QueueReceiver<StateOp> queue, ResumeStateOptions options)
      : receiver(std::move(queue)), options(std::move(options)) {}

  // Used from two sides: the writer takes operations from it, and shutdown closes it from the
  // caller's thread.
  rt::QueueReceiver<StateOp> receiver;
  // Read by the writer for its hooks and commit interval and by callers for now_seconds, both
  // without the mutex, so nothing may change it once the thread runs.
  ResumeStateOptions options;
  // Guards `ended` and `hurry`, the two flags the condition variables wait on.
  std::mutex mutex;
  std::condition_variable ended_signal;
  // Set once, after the writer has let go of its connection, and not reset; a later wait for the
  // end therefore returns at once.
  bool ended = false;
  // Ends the writer's wait for more writes early: a lookup waits on the answer, and a
  // closed queue has nothing more to wait for. Writes do not wake the writer while it
  // gathers a commit; they are taken when the interval is up.
  std::condition_variable hurry_signal;
  // Stays set when a wake comes while the writer is busy, so that its next wait ends immediately
  // instead of missing the wake. The writer clears it after each wait.
  bool hurry = false;

  // Callers that queued an operation must call this after the send, not before: the woken writer
  // looks into the queue straight away and would go back to sleep if the operation were not there
  // yet.
  void wake_now() {
    {
      // Setting the flag under the mutex keeps the wake from falling between the writer's check of
      // `hurry` and its going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex);
      hurry = true;
    }
    hurry_signal.notify_one();
  }
};

// Wakes the writer as this object goes away, so that one sleeping out its commit interval looks at
// the queue again and can notice that it was closed.
ResumeWriterWake::~ResumeWriterWake() { life_->wake_now(); }

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using identity::SqliteConnection;
using identity::SqliteError;
using identity::StatementUse;

constexpr std::chrono::milliseconds kBusyTimeout{5000};
using WriterClock = std::chrono::steady_clock;

// Run at every open, so each statement must be harmless when repeated. Rows in the tables of the
// earlier layouts are dropped, not carried over. The v9 table is created without peer_key;
// kAddPeerKey adds the column to new tables as well, so it has to run after this batch and before
// any query that names the column. The primary key allows one row per file of a transfer, which is
// what lets an upsert replace it.
constexpr const char* kSchema =
    "DROP TABLE IF EXISTS transfer_state;"
    "DROP TABLE IF EXISTS transfer_state_v7;"
    "DROP TABLE IF EXISTS transfer_state_v8;"
    "CREATE TABLE IF NOT EXISTS transfer_state_v9 ("
    "transfer_id TEXT NOT NULL, "
    "sender_device_id TEXT NOT NULL, "
    "file_key TEXT NOT NULL, "
    "file_size INTEGER NOT NULL, "
    "bytes_confirmed INTEGER NOT NULL, "
    "file_path TEXT NOT NULL, "
    "save_dir TEXT, "
    "total_chunks INTEGER NOT NULL, "
    "chunk_size INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "PRIMARY KEY (transfer_id, file_key));"
    "CREATE INDEX IF NOT EXISTS transfer_state_v9_by_key "
    "ON transfer_state_v9 (sender_device_id, file_key, file_size);";
// Tables made before rows carried the proven key get the column; on every other table
// it fails with "duplicate column name", which is ignored.
constexpr const char* kAddPeerKey = "ALTER TABLE transfer_state_v9 ADD COLUMN peer_key TEXT;";
// What was accepted of the transfers that have not ended, one row per transfer id.
constexpr const char* kAcceptedSchema =
    "CREATE TABLE IF NOT EXISTS transfer_accepted ("
    "transfer_id TEXT NOT NULL PRIMARY KEY, "
    "peer_key TEXT NOT NULL, "
    "files INTEGER NOT NULL, "
    "total_bytes INTEGER NOT NULL, "
    "files_digest TEXT NOT NULL, "
    "save_dir TEXT NOT NULL, "
    "created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS transfer_accepted_by_files "
    "ON transfer_accepted (peer_key, files_digest);";
// Run just before kRecordAccepted, so that a peer offering the same files under a new transfer id
// leaves one acceptance behind rather than one per attempt. The row of the id being recorded is
// spared here and replaced by the insert.
constexpr std::string_view kRecordAcceptedOthers =
    "DELETE FROM transfer_accepted WHERE peer_key = ?1 AND files_digest = ?2 AND "
    "transfer_id != ?3";
// Recording the same transfer id again replaces its row, including created_at, which restarts the
// time the acceptance counts from.
constexpr std::string_view kRecordAccepted =
    "INSERT OR REPLACE INTO transfer_accepted (transfer_id, peer_key, files, total_bytes, "
    "files_digest, save_dir, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kClearAccepted = "DELETE FROM transfer_accepted WHERE transfer_id = ?1";
// Each with the last second its transfer moved: its acceptance or its newest checkpoint.
constexpr std::string_view kLookupAcceptedById =
    "SELECT a.transfer_id, a.peer_key, a.files, a.total_bytes, a.files_digest, a.save_dir, "
    "max(a.created_at, coalesce((SELECT max(s.created_at) FROM transfer_state_v9 s WHERE "
    "s.transfer_id = a.transfer_id), 0)) AS moved FROM transfer_accepted a "
    "WHERE a.transfer_id = ?1 AND a.peer_key = ?2 AND moved >= ?3";
// Matches on peer, digest, count and total together, and takes the acceptance that moved last. The
// coalesce is needed in both queries: SQLite's two-argument max yields NULL if either side is
// NULL, so an acceptance without checkpoints would otherwise fail the `moved` test and not be
// found.
constexpr std::string_view kLookupAcceptedByFiles =
    "SELECT a.transfer_id, a.peer_key, a.files, a.total_bytes, a.files_digest, a.save_dir, "
    "max(a.created_at, coalesce((SELECT max(s.created_at) FROM transfer_state_v9 s WHERE "
    "s.transfer_id = a.transfer_id), 0)) AS moved FROM transfer_accepted a "
    "WHERE a.peer_key = ?1 AND a.files_digest = ?2 AND a.files = ?3 AND a.total_bytes = ?4 AND "
    "moved >= ?5 ORDER BY moved DESC LIMIT 1";

// The numbers here are tied to the bind calls in apply_write; peer_key comes last, as ?11, after
// created_at.
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO transfer_state_v9 (transfer_id, sender_device_id, file_key, "
    "file_size, bytes_confirmed, file_path, save_dir, total_chunks, chunk_size, created_at, "
    "peer_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kClearTransfer = "DELETE FROM transfer_state_v9 WHERE transfer_id = ?1";
constexpr std::string_view kClearFile =
    "DELETE FROM transfer_state_v9 WHERE transfer_id = ?1 AND file_key = ?2";
// This and the other checkpoint queries below select the same ten columns in the same order,
// because read_checkpoint decodes them by index, 0 to 9. A column added to one has to be added to
// all of them and to the decoder. Rows with an equal created_at tie, and either may be returned.
constexpr std::string_view kLookupLatest =
    "SELECT transfer_id, sender_device_id, file_key, file_size, bytes_confirmed, file_path, "
    "save_dir, total_chunks, chunk_size, peer_key FROM transfer_state_v9 WHERE transfer_id = ?1 "
    "ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view kLookupFile =
    "SELECT transfer_id, sender_device_id, file_key, file_size, bytes_confirmed, file_path, "
    "save_dir, total_chunks, chunk_size, peer_key FROM transfer_state_v9 WHERE transfer_id = ?1 AND "
    "file_key = ?2";
// Has no ORDER BY, so callers must not rely on the order of the rows.
constexpr std::string_view kLookupTransfer =
    "SELECT transfer_id, sender_device_id, file_key, file_size, bytes_confirmed, file_path, "
    "save_dir, total_chunks, chunk_size, peer_key FROM transfer_state_v9 WHERE transfer_id = ?1";
constexpr std::string_view kLookupAll =
    "SELECT transfer_id, sender_device_id, file_key, file_size, bytes_confirmed, file_path, "
    "save_dir, total_chunks, chunk_size, peer_key FROM transfer_state_v9";
constexpr std::string_view kLookupByKey =
    "SELECT transfer_id, sender_device_id, file_key, file_size, bytes_confirmed, file_path, "
    "save_dir, total_chunks, chunk_size, peer_key FROM transfer_state_v9 WHERE sender_device_id = ?1 AND "
    "file_key = ?2 AND file_size = ?3 ORDER BY created_at DESC LIMIT 1";
// In SQL a comparison with NULL is not true, so rows stored without a peer key do not match here,
// whatever key is asked for.
constexpr std::string_view kLookupByKeyProven =
    "SELECT transfer_id, sender_device_id, file_key, file_size, bytes_confirmed, file_path, "
    "save_dir, total_chunks, chunk_size, peer_key FROM transfer_state_v9 WHERE sender_device_id "
    "= ?1 AND file_key = ?2 AND file_size = ?3 AND peer_key = ?4 ORDER BY created_at DESC LIMIT 1";

std::uint64_t system_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time; it
  // is taken as 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string path_text(const fs::path& path) {
  return proto::utf8_lossy(path.native());
}

// A text that is not a UUID becomes an error naming the column, and with it the whole lookup
// fails. The optional peer key is treated more mildly: see the end of read_checkpoint.
tl::expected<proto::Uuid, SqliteError> uuid_column(const StatementUse& row, int index,
                                                   std::string_view column) {
  auto text = row.column_checked_text(index);
  if (!text) return tl::make_unexpected(std::move(text.error()));
  auto id = proto::uuid_parse(*text);
  if (!id) {
    return tl::make_unexpected(
        SqliteError{SQLITE_MISMATCH,
                    "conversion error in column `" + std::string(column) + "`: " + id.error()});
  }
  return *id;
}

// Expects a statement that stands on a row of one of the checkpoint queries. The columns are all
// run through one RowDecode and its result is tested once, before the optional values are
// converted, so a half-decoded checkpoint is not handed out.
tl::expected<ResumeCheckpoint, SqliteError> read_checkpoint(const StatementUse& row) {
  ResumeCheckpoint checkpoint;
  std::optional<std::string> save_dir;
  std::optional<std::string> peer_key;
  RowDecode decode;
  decode(uuid_column(row, 0, "transfer_id"), checkpoint.transfer_id);
  decode(uuid_column(row, 1, "sender_device_id"), checkpoint.sender_device_id);
  decode(row.column_checked_text(2), checkpoint.file_key);
  decode(row.column_checked_uint64(3), checkpoint.file_size);
  decode(row.column_checked_uint64(4), checkpoint.bytes_confirmed);
  decode(row.column_checked_text(5), checkpoint.file_path);
  decode(row.column_checked_optional_text(6), save_dir);
  decode(row.column_checked_uint64(7), checkpoint.total_chunks);
  // The chunk size is written from a 32-bit value, so the read is given the same upper bound.
  decode(row.column_checked_uint64(8, UINT32_MAX), checkpoint.chunk_size);
  decode(row.column_checked_optional_text(9), peer_key);
  if (auto decoded = decode.result(); !decoded) {
    return tl::make_unexpected(std::move(decoded.error()));
  }
  if (save_dir) checkpoint.save_dir = fs::path(std::move(*save_dir));
  // A key that is not 64 lower-case hex digits proves nothing: the row reads as keyless.
  if (peer_key) checkpoint.peer_key = peer_key_parse(*peer_key);
  return checkpoint;
}

// Must name every operation that carries a reply. One left out would be gathered as a write, fall
// through to the std::get at the end of apply_write and throw there, which ends the writer thread.
bool is_lookup(const StateOp& op) {
  return std::holds_alternative<state_op::LookupLatest>(op) ||
         std::holds_alternative<state_op::LookupAccepted>(op) ||
         std::holds_alternative<state_op::LookupFile>(op) ||
         std::holds_alternative<state_op::LookupByKey>(op) ||
         std::holds_alternative<state_op::LookupTransfer>(op) ||
         std::holds_alternative<state_op::LookupOffer>(op);
}

// Prepares through the connection's statement cache, so the SQL passed in should be one of the
// fixed constants, with values going in through `bind`.
tl::expected<void, SqliteError> run_write(SqliteConnection& db, std::string_view sql,
                                          const std::function<void(StatementUse&)>& bind) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::make_unexpected(std::move(statement.error()));
  bind(*statement);
  return statement->run();
}

// Tries each kind of write in turn and runs its one or two statements. It opens no transaction
// itself: apply_batch has begun one, so the pairs below reach the disk in the same commit.
tl::expected<void, SqliteError> apply_write(SqliteConnection& db, const StateOp& op) {
  if (const auto* upsert = std::get_if<state_op::Upsert>(&op)) {
    const ResumeCheckpoint& c = upsert->checkpoint;
    return run_write(db, kUpsert, [&](StatementUse& s) {
      s.bind_text(1, proto::uuid_to_string(c.transfer_id));
      s.bind_text(2, proto::uuid_to_string(c.sender_device_id));
      s.bind_text(3, c.file_key);
      s.bind_uint64(4, c.file_size);
      s.bind_uint64(5, c.bytes_confirmed);
      s.bind_text(6, path_text(c.file_path));
      if (c.save_dir) {
        s.bind_text(7, path_text(*c.save_dir));
      } else {
        s.bind_null(7);
      }
      s.bind_uint64(8, c.total_chunks);
      s.bind_int64(9, c.chunk_size);
      s.bind_uint64(10, upsert->created_at);
      if (c.peer_key) {
        s.bind_text(11, peer_key_hex(*c.peer_key));
      } else {
        s.bind_null(11);
      }
    });
  }
  if (const auto* clear = std::get_if<state_op::ClearTransfer>(&op)) {
    const std::string id = proto::uuid_to_string(clear->transfer_id);
    // The end of a transfer removes both its checkpoints and its acceptance. If the first delete
    // fails, the second is not tried and the error is passed on.
    auto rows = run_write(db, kClearTransfer, [&](StatementUse& s) { s.bind_text(1, id); });
    if (!rows) return rows;
    return run_write(db, kClearAccepted, [&](StatementUse& s) { s.bind_text(1, id); });
  }
  if (const auto* record = std::get_if<state_op::RecordAccepted>(&op)) {
    const AcceptedOffer& a = record->accepted;
    const std::string id = proto::uuid_to_string(a.transfer_id);
    const std::string key = peer_key_hex(a.peer_key);
    // The order matters little for the rows but much for failure: if the older acceptances cannot
    // be removed, the new one is not inserted beside them.
    auto others = run_write(db, kRecordAcceptedOthers, [&](StatementUse& s) {
      s.bind_text(1, key);
      s.bind_text(2, a.files.digest);
      s.bind_text(3, id);
    });
    if (!others) return others;
    return run_write(db, kRecordAccepted, [&](StatementUse& s) {
      s.bind_text(1, id);
      s.bind_text(2, key);
      s.bind_uint64(3, a.files.count);
      s.bind_uint64(4, a.files.total_bytes);
      s.bind_text(5, a.files.digest);
      s.bind_text(6, path_text(a.save_dir));
      s.bind_uint64(7, record->created_at);
    });
  }
  if (const auto* clear = std::get_if<state_op::ClearAccepted>(&op)) {
    return run_write(db, kClearAccepted, [&](StatementUse& s) {
      s.bind_text(1, proto::uuid_to_string(clear->transfer_id));
    });
  }
  // The last kind left. std::get throws for any other, so a new write operation needs its own
  // branch above.
  const auto& clear_file = std::get<state_op::ClearFile>(op);
  return run_write(db, kClearFile, [&](StatementUse& s) {
    s.bind_text(1, proto::uuid_to_string(clear_file.transfer_id));
    s.bind_text(2, clear_file.file_key);
  });
}

// Reads at most one row. No match is a success holding an empty optional; an error means that
// preparing, stepping or decoding failed.
CheckpointReply run_lookup(SqliteConnection& db, std::string_view sql,
                           const std::function<void(StatementUse&)>& bind) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::make_unexpected(ShareError::database(std::move(statement.error())));
  bind(*statement);
  auto found = statement->step();
  if (!found) return tl::make_unexpected(ShareError::database(std::move(found.error())));
  if (!*found) return std::optional<ResumeCheckpoint>();
  auto checkpoint = read_checkpoint(*statement);
  if (!checkpoint) return tl::make_unexpected(ShareError::database(std::move(checkpoint.error())));
  return std::optional<ResumeCheckpoint>(std::move(*checkpoint));
}

// With an id it returns the rows of that transfer, without one the rows of all transfers. No match
// gives an empty vector. A row that cannot be decoded fails the whole call, and the rows read
// before it are discarded.
CheckpointRowsReply run_rows_lookup(SqliteConnection& db,
                                    const std::optional<proto::Uuid>& transfer_id) {
  auto statement = db.prepare_cached(transfer_id ? kLookupTransfer : kLookupAll);
  if (!statement) return tl::make_unexpected(ShareError::database(std::move(statement.error())));
  if (transfer_id) statement->bind_text(1, proto::uuid_to_string(*transfer_id));
  std::vector<ResumeCheckpoint> rows;
  for (;;) {
    auto found = statement->step();
    if (!found) return tl::make_unexpected(ShareError::database(std::move(found.error())));
    if (!*found) return rows;
    auto checkpoint = read_checkpoint(*statement);
    if (!checkpoint) {
      return tl::make_unexpected(ShareError::database(std::move(checkpoint.error())));
    }
    rows.push_back(std::move(*checkpoint));
  }
}

// Shared by the two acceptance queries, which select the same six columns in the order decoded
// here; their seventh, `moved`, serves the filter and the sorting and is not read.
tl::expected<std::optional<AcceptedOffer>, ShareError> run_accepted_lookup(
    SqliteConnection& db, std::string_view sql, const std::function<void(StatementUse&)>& bind) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return tl::make_unexpected(ShareError::database(std::move(statement.error())));
  bind(*statement);
  auto found = statement->step();
  if (!found) return tl::make_unexpected(ShareError::database(std::move(found.error())));
  if (!*found) return std::optional<AcceptedOffer>();
  AcceptedOffer accepted;
  std::string key;
  std::string save_dir;
  RowDecode decode;
  decode(uuid_column(*statement, 0, "transfer_id"), accepted.transfer_id);
  decode(statement->column_checked_text(1), key);
  decode(statement->column_checked_uint64(2), accepted.files.count);
  decode(statement->column_checked_uint64(3), accepted.files.total_bytes);
  decode(statement->column_checked_text(4), accepted.files.digest);
  decode(statement->column_checked_text(5), save_dir);
  if (auto decoded = decode.result(); !decoded) {
    return tl::make_unexpected(ShareError::database(std::move(decoded.error())));
  }
  auto parsed = peer_key_parse(key);
  // A row whose key does not parse proves nothing: as if there were none.
  if (!parsed) return std::optional<AcceptedOffer>();
  accepted.peer_key = *parsed;
  accepted.save_dir = fs::path(std::move(save_dir));
  return std::optional<AcceptedOffer>(std::move(accepted));
}

// Asks by transfer id first and by file list only when that finds nothing. A match by id is
// returned even if its files differ from those offered now, with the flag false, so that the
// caller can tell a changed offer from a repeated one. A match by files has the flag true, since
// the query compared digest, count and total.
AcceptedReply run_lookup_accepted(SqliteConnection& db, const state_op::AcceptedAsk& ask) {
  const std::string key = peer_key_hex(ask.peer_key);
  auto by_id = run_accepted_lookup(db, kLookupAcceptedById, [&](StatementUse& s) {
    s.bind_text(1, proto::uuid_to_string(ask.transfer_id));
    s.bind_text(2, key);
    s.bind_uint64(3, ask.not_before);
  });
  if (!by_id) return tl::make_unexpected(std::move(by_id.error()));
  if (*by_id) {
    const bool same = (*by_id)->files == ask.files;
    return std::optional<AcceptedMatch>(AcceptedMatch{std::move(**by_id), same});
  }
  auto by_files = run_accepted_lookup(db, kLookupAcceptedByFiles, [&](StatementUse& s) {
    s.bind_text(1, key);
    s.bind_text(2, ask.files.digest);
    s.bind_uint64(3, ask.files.count);
    s.bind_uint64(4, ask.files.total_bytes);
    s.bind_uint64(5, ask.not_before);
  });
  if (!by_files) return tl::make_unexpected(std::move(by_files.error()));
  if (!*by_files) return std::optional<AcceptedMatch>();
  return std::optional<AcceptedMatch>(AcceptedMatch{std::move(**by_files), true});
}

CheckpointReply run_lookup_by_key(SqliteConnection& db, const ResumeKey& key,
                                  const std::optional<PeerKey>& peer_key) {
  const std::string sender = proto::uuid_to_string(key.sender_device_id);
  const std::string proven = peer_key ? peer_key_hex(*peer_key) : "";
  // The fourth parameter exists only in the proven query, so it is bound under the same condition
  // that chooses the SQL. Without a peer key the newest row of that sender, file key and size is
  // taken, whatever key it carries.
  return run_lookup(db, peer_key ? kLookupByKeyProven : kLookupByKey, [&](StatementUse& s) {
    s.bind_text(1, sender);
    s.bind_text(2, key.file_key);
    s.bind_uint64(3, key.file_size);
    if (peer_key) s.bind_text(4, proven);
  });
}

// Every answer of an offer's lookups from one read transaction: the database is locked
// and checked for a newer version once rather than once per statement.
OfferState run_lookup_offer(SqliteConnection& db, const state_op::LookupOffer& ask) {
  // A failed BEGIN is not fatal: the lookups still run, each statement on its own, and only the
  // shared view of the database is lost.
  const bool begun = db.execute_batch("BEGIN DEFERRED").has_value();
  OfferState state;
  state.transfer_rows = run_rows_lookup(db, ask.ask.transfer_id);
  // Passes the peer key of the offer, so the proven query is used and a row stored under another
  // key, or under none, is not found. Without a resume key `by_key` keeps its initial value. Each
  // of the three answers holds its own error; one failing does not stop the others.
  if (ask.key) state.by_key = run_lookup_by_key(db, *ask.key, ask.ask.peer_key);
  state.accepted = run_lookup_accepted(db, ask.ask);
  // Nothing was written, so the commit merely ends the read. in_transaction is asked first because
  // SQLite can end a transaction by itself after some errors.
  if (begun && db.in_transaction()) (void)db.execute_batch("COMMIT");
  return state;
}

// Takes the operation by value, since its reply sender is used up here. The result of a send is
// ignored: a caller that stopped waiting is no error for the writer.
void answer_lookup(SqliteConnection& db, StateOp op) {
  if (auto* accepted = std::get_if<state_op::LookupAccepted>(&op)) {
    (void)accepted->reply.send(run_lookup_accepted(db, accepted->ask));
    return;
  }
  if (auto* offer = std::get_if<state_op::LookupOffer>(&op)) {
    (void)offer->reply.send(run_lookup_offer(db, *offer));
    return;
  }
  if (auto* rows = std::get_if<state_op::LookupTransfer>(&op)) {
    (void)rows->reply.send(run_rows_lookup(db, rows->transfer_id));
    return;
  }
  if (auto* latest = std::get_if<state_op::LookupLatest>(&op)) {
    const std::string id = proto::uuid_to_string(latest->transfer_id);
    (void)latest->reply.send(
        run_lookup(db, kLookupLatest, [&](StatementUse& s) { s.bind_text(1, id); }));
  } else if (auto* file = std::get_if<state_op::LookupFile>(&op)) {
    const std::string id = proto::uuid_to_string(file->transfer_id);
    (void)file->reply.send(run_lookup(db, kLookupFile, [&](StatementUse& s) {
      s.bind_text(1, id);
      s.bind_text(2, file->file_key);
    }));
  } else if (auto* by_key = std::get_if<state_op::LookupByKey>(&op)) {
    (void)by_key->reply.send(run_lookup_by_key(db, by_key->key, by_key->peer_key));
  }
}

// The writes of one transaction, where a later upsert of a file takes the place of an
// earlier one still waiting: the row ends the same, with one statement instead of many.
class WriteBatch {
 public:
  void add(StateOp op) {
    if (const auto* upsert = std::get_if<state_op::Upsert>(&op)) {
      // Transfer id and file key together name a row, as in the table's primary key. The id's text
      // has a fixed length and the zero byte ends it, so two different pairs cannot form the same
      // string.
      std::string key = proto::uuid_to_string(upsert->checkpoint.transfer_id);
      key += '\0';
      key += upsert->checkpoint.file_key;
      has_checkpoint_ = true;
      // Offers the index this write would get if appended. If the file is already waiting, the
      // emplace changes nothing and the old slot is overwritten. Upserts of A at 100 bytes, B at
      // 50 and A at 300 leave two writes, A at 300 and B at 50; with a clear of A before the last
      // one, all four stay in order.
      const auto [slot, fresh] = upserts_.try_emplace(std::move(key), writes_.size());
      if (!fresh) {
        writes_[slot->second] = std::move(op);
        return;
      }
    } else {
      // A clear between two upserts of a file must stay between them.
      upserts_.clear();
      // Clearing a single file does not count as an end, because the other files of the transfer
      // may still be moving.
      if (std::holds_alternative<state_op::ClearTransfer>(op) ||
          std::holds_alternative<state_op::ClearAccepted>(op)) {
        ends_transfer_ = true;
      }
    }
    writes_.push_back(std::move(op));
  }
  bool empty() const { return writes_.empty(); }
  bool has_checkpoint() const { return has_checkpoint_; }
  // A transfer's last write is among them: nothing more of it will come to gather.
  bool ends_transfer() const { return ends_transfer_; }
  const std::vector<StateOp>& writes() const { return writes_; }

 private:
  std::vector<StateOp> writes_;
  // Maps a file's key to its index in writes_, for the upserts since the last write of another
  // kind. The indexes stay valid because writes_ is only appended to or overwritten in place.
  std::unordered_map<std::string, std::size_t> upserts_;
  bool has_checkpoint_ = false;
  bool ends_transfer_ = false;
};

// One transaction for every write of the batch; the number that made it to disk.
std::uint64_t apply_batch(SqliteConnection& db, const std::vector<StateOp>& batch) {
  if (auto begun = db.execute_batch("BEGIN DEFERRED"); !begun) {
    log::warn(kStateLogTarget, "failed to open transfer-state transaction",
              {{"error", begun.error().display()}, {"writes", batch.size()}});
    return 0;
  }
  std::uint64_t succeeded = 0;
  for (const auto& op : batch) {
    // A write that fails is logged and skipped, and the rest of the batch is still committed. The
    // count is of operations after merging, so three upserts merged into one count as one.
    if (auto applied = apply_write(db, op); !applied) {
      log::warn(kStateLogTarget, "failed to persist transfer resume state",
                {{"error", applied.error().display()}});
      continue;
    }
    ++succeeded;
  }
  if (auto committed = db.execute_batch("COMMIT"); !committed) {
    // A COMMIT can fail and leave the transaction open, for example when the database is busy.
    // Without the rollback the next BEGIN on this connection would fail too.
    if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
    log::warn(kStateLogTarget, "failed to commit transfer resume state",
              {{"error", committed.error().display()}, {"writes", batch.size()}});
    return 0;
  }
  return succeeded;
}

// Runs until the queue is closed and empty, or until something throws. Each round either answers
// one lookup or gathers writes and commits them. The shared pointer keeps the queue and the flags
// alive for this detached thread even when every handle is gone.
void writer_main(std::shared_ptr<detail::ResumeWriterLife> life,
                 std::unique_ptr<SqliteConnection> db) {
  // Named before anything runs on it, so that every hook and log line sees the name.
  ::pthread_setname_np(::pthread_self(), "transfer-state");
  telemetry::crash_capture_thread_stack();
  std::uint64_t writes_applied = 0;
  auto& queue = life->receiver;
  try {
    if (life->options.on_writer_start) life->options.on_writer_start(*db);
    // A lookup met while gathering. It waits here until the batch is committed and then goes ahead
    // of the queue, so it sees the writes that were queued before it.
    std::optional<StateOp> carried;
    // The earliest time there is, so the first batch is already due and is committed without
    // waiting.
    auto last_commit = WriterClock::time_point::min();
    for (;;) {
      std::optional<StateOp> op = std::move(carried);
      carried.reset();
      if (!op) {
        // Called only ahead of a blocking take, not for a carried lookup nor for the operations
        // drained while gathering.
        if (life->options.before_take) life->options.before_take();
        op = queue.recv_blocking();
        // Nothing comes back once the queue is closed and drained; this is the normal way out of
        // the loop.
        if (!op) break;
      }
      if (is_lookup(*op)) {
        answer_lookup(*db, std::move(*op));
        continue;
      }
      // A fast transfer confirms many times a second; its checkpoints gather until one
      // interval has passed since the last commit, so a crash loses at most one interval.
      // A lookup or the end of the queue commits at once, and so does a transfer's end
      // once the queue is empty: the next offer's lookups would otherwise wait for a
      // commit of the ended transfer's rows.
      // Waiting for them in the queue would wake the writer once per write; it sleeps
      // until the interval is up instead, unless a lookup or the queue's end hurries it.
      WriteBatch batch;
      batch.add(std::move(*op));
      // Counted from the last commit, not from this write. With an interval of 500 ms and a commit
      // at 1000 ms, a checkpoint taken at 1200 ms waits until 1500 ms, while one taken at 1700 ms
      // is already due and goes out with whatever is queued.
      const auto due = last_commit + life->options.commit_interval;
      for (bool gathering = true; gathering;) {
        // Drains what is queued without blocking. It stops at an empty queue, which may still
        // fill, at a closed one, or at a lookup; the last two also end the gathering.
        for (;;) {
          auto next = queue.try_recv();
          if (!next) {
            if (next.error() != rt::QueueFailure::Empty) gathering = false;
            break;
          }
          if (is_lookup(*next)) {
            carried = std::move(*next);
            gathering = false;
            break;
          }
          batch.add(std::move(*next));
        }
        // Tested after the drain, so that writes already queued behind a transfer's end still join
        // this commit.
        if (!gathering || batch.ends_transfer() || WriterClock::now() >= due) break;
        std::unique_lock lock(life->mutex);
        // Waking up does not by itself end the batch. The loop drains the queue again, and what it
        // finds there decides; a leftover wake thus costs one extra pass and no early commit.
        life->hurry_signal.wait_until(lock, due, [&life] { return life->hurry; });
        life->hurry = false;
      }
      writes_applied += apply_batch(*db, batch.writes());
      // Only checkpoints hold the next ones back: an acceptance or a clear written just
      // before a transfer's first checkpoint would otherwise keep that checkpoint off the
      // disk for an interval, and a crash in it would leave nothing to resume from.
      if (batch.has_checkpoint()) last_commit = WriterClock::now();
    }
    log::debug(kStateLogTarget, "transfer state store writer stopped after draining its queue",
               {{"writes_applied", writes_applied}});
  } catch (...) {
    // An exception may have come out of the middle of apply_batch; its open transaction is undone
    // before the connection goes.
    if (db->in_transaction()) (void)db->execute_batch("ROLLBACK");
    log::warn(kStateLogTarget,
              "transfer state store writer stopped without draining; resume checkpoints are no "
              "longer persisted",
              {{"writes_applied", writes_applied}});
    // Nothing queued will be applied: refuse new operations and drop the queued ones, so
    // that every waiting lookup learns the store is gone.
    queue.close();
    // Works only in this order: with the queue closed first, no operation can slip in behind the
    // drain. Each one taken is destroyed on the spot, and its reply sender with it.
    while (queue.try_recv()) {
    }
  }
  // The connection is closed before the end is announced, so whoever waited for it may open or
  // remove the database without this thread still holding it.
  db.reset();
  std::lock_guard lock(life->mutex);
  life->ended = true;
  life->ended_signal.notify_all();
}

// Success means that the write was queued, not that it is on disk; later failures are only logged
// by the writer. The error comes when the queue no longer takes operations.
tl::expected<void, ShareError> enqueue(const ResumeStateStore& store, StateOp op) {
  if (!store.sender().send(std::move(op))) {
    return tl::make_unexpected(ShareError::state_store_unavailable());
  }
  return {};
}

// A transfer's last write: the writer, perhaps asleep until its interval is up, is woken
// to commit it with what it gathered.
tl::expected<void, ShareError> enqueue_end(const ResumeStateStore& store, StateOp op) {
  auto queued = enqueue(store, std::move(op));
  if (queued) store.life()->wake_now();
  return queued;
}

// An acceptance of `transfer_id` or of `files` that moved within `window` of now.
state_op::AcceptedAsk accepted_ask(const ResumeStateStore& store, const proto::Uuid& transfer_id,
                                   const PeerKey& peer_key, OfferedFiles files,
                                   std::chrono::seconds window) {
  const std::uint64_t now = store.life()->options.now_seconds();
  // A negative window counts as zero. At 1000 seconds, a window of 300 accepts what moved at 700
  // or later, and a window of -5 only what moved at 1000 or later. A window longer than the time
  // itself gives 0 rather than wrapping around.
  const auto span = static_cast<std::uint64_t>(std::max<std::int64_t>(window.count(), 0));
  const std::uint64_t not_before = now > span ? now - span : 0;
  return state_op::AcceptedAsk{transfer_id, peer_key, std::move(files), not_before};
}

// Common path of every lookup. `build` puts the reply sender into the operation and is called
// exactly once, which is why the callers' lambdas may move their captured values out. They capture
// by reference into the calling coroutine's frame, and that frame lives on while it awaits this
// one. The store is taken by value so that a handle exists until the answer is there.
template <class Reply = CheckpointReply, class Build>
boost::asio::awaitable<Reply> lookup(ResumeStateStore store, Build build) {
  auto [reply, answer] = rt::oneshot<Reply>();
  if (!store.sender().send(build(std::move(reply)))) {
    co_return tl::unexpected(ShareError::state_store_unavailable());
  }
  // The writer may be sleeping out its interval; without this the caller would wait for the rest
  // of it.
  store.life()->wake_now();
  auto received = co_await answer.recv();
  // The reply sender was destroyed unanswered, as happens when the writer stops on an exception.
  // The caller gets the same error as for a refused send.
  if (!received) co_return tl::unexpected(ShareError::state_store_unavailable());
  co_return std::move(*received);
}

}  // namespace

// The tables are prepared here, on the caller's thread, so that schema errors come back as a
// result; after that the connection belongs to the writer. Failing to add the peer key column is
// not treated as an error, because that is the usual outcome from the second open on.
tl::expected<ResumeStateStore, ShareError> resume_state_open(const fs::path& path,
                                                             ResumeStateOptions options) {
  auto db = SqliteConnection::open(path, kBusyTimeout);
  if (!db) return tl::make_unexpected(ShareError::database(std::move(db.error())));
  if (auto created = (*db)->execute_batch(kSchema); !created) {
    return tl::make_unexpected(ShareError::database(std::move(created.error())));
  }
  (void)(*db)->execute_batch(kAddPeerKey);
  if (auto created = (*db)->execute_batch(kAcceptedSchema); !created) {
    return tl::make_unexpected(ShareError::database(std::move(created.error())));
  }
  // Filled in before the options are shared, since callers and the acceptance window use it
  // without testing for an empty function.
  if (!options.now_seconds) options.now_seconds = system_now_seconds;
  auto [sender, receiver] = rt::unbounded_queue<StateOp>();
  auto life = std::make_shared<detail::ResumeWriterLife>(std::move(receiver), std::move(options));
  try {
    std::thread writer(writer_main, life, std::move(*db));
    // No one joins this thread; its end is seen through `ended`, which resume_state_shutdown waits
    // for.
    writer.detach();
  } catch (const std::system_error& error) {
    return tl::make_unexpected(ShareError::io(proto::io_error_from_error_code(error.code())));
  }
  return ResumeStateStore(std::move(sender), std::move(life));
}

// Refuses new operations and lets the writer finish those already queued. False means that the
// limit ran out first: the writer is not stopped and goes on by itself. Blocks the calling thread
// for up to `limit`.
bool resume_state_shutdown(const ResumeStateStore& store, std::chrono::milliseconds limit) {
  auto& life = *store.life();
  life.receiver.close();
  // Has to come before the lock below, because wake_now takes the same mutex and std::mutex cannot
  // be locked twice by one thread.
  life.wake_now();
  std::unique_lock lock(life.mutex);
  return life.ended_signal.wait_for(lock, limit, [&life] { return life.ended; });
}

tl::expected<void, ShareError> resume_state_enqueue_upsert(
    const ResumeStateStore& store, const proto::Uuid& transfer_id, const ResumeKey& key,
    std::uint64_t bytes_confirmed, const fs::path& file_path,
    const std::optional<fs::path>& save_dir, std::uint64_t total_chunks, std::uint32_t chunk_size,
    const std::optional<PeerKey>& peer_key) {
  ResumeCheckpoint checkpoint{transfer_id,   key.file_key,    key.sender_device_id,
                              key.file_size, bytes_confirmed, file_path,
                              save_dir,      total_chunks,    chunk_size,
                              peer_key};
  // The time is taken when the checkpoint is queued, not when it is committed, so waiting out the
  // interval does not make a row look newer than the progress it records.
  return enqueue(store,
                 state_op::Upsert{std::move(checkpoint), store.life()->options.now_seconds()});
}

// Queued behind the transfer's earlier checkpoints, so these cannot reappear after it; a
// checkpoint queued later would create a row again.
tl::expected<void, ShareError> resume_state_enqueue_clear_transfer(const ResumeStateStore& store,
                                                                   const proto::Uuid& transfer_id) {
  return enqueue_end(store, state_op::ClearTransfer{transfer_id});
}

// Does not wake the writer: the transfer may go on with other files, so this waits for the
// interval like a checkpoint.
tl::expected<void, ShareError> resume_state_enqueue_clear_file(const ResumeStateStore& store,
                                                               const proto::Uuid& transfer_id,
                                                               std::string_view file_key) {
  return enqueue(store, state_op::ClearFile{transfer_id, std::string(file_key)});
}

boost::asio::awaitable<CheckpointReply> resume_state_latest_for_transfer(ResumeStateStore store,
                                                                         proto::Uuid transfer_id) {
  auto build = [transfer_id](rt::OneshotSender<CheckpointReply> reply) -> StateOp {
    return state_op::LookupLatest{transfer_id, std::move(reply)};
  };
  co_return co_await lookup(std::move(store), build);
}

boost::asio::awaitable<CheckpointReply> resume_state_lookup_by_transfer(ResumeStateStore store,
                                                                        proto::Uuid transfer_id,
                                                                        std::string file_key) {
  auto build = [transfer_id, &file_key](rt::OneshotSender<CheckpointReply> reply) -> StateOp {
    return state_op::LookupFile{transfer_id, std::move(file_key), std::move(reply)};
  };
  co_return co_await lookup(std::move(store), build);
}

boost::asio::awaitable<CheckpointRowsReply> resume_state_rows_of_transfer(ResumeStateStore store,
                                                                          proto::Uuid transfer_id) {
  auto build = [transfer_id](rt::OneshotSender<CheckpointRowsReply> reply) -> StateOp {
    return state_op::LookupTransfer{transfer_id, std::move(reply)};
  };
  co_return co_await lookup<CheckpointRowsReply>(std::move(store), build);
}

// An absent transfer id is what makes run_rows_lookup select the rows of every transfer.
boost::asio::awaitable<CheckpointRowsReply> resume_state_all_rows(ResumeStateStore store) {
  auto build = [](rt::OneshotSender<CheckpointRowsReply> reply) -> StateOp {
    return state_op::LookupTransfer{std::nullopt, std::move(reply)};
  };
  co_return co_await lookup<CheckpointRowsReply>(std::move(store), build);
}

boost::asio::awaitable<CheckpointReply> resume_state_lookup_by_key(ResumeStateStore store,
                                                                   ResumeKey key,
                                                                   std::optional<PeerKey> proven) {
  auto build = [&key, &proven](rt::OneshotSender<CheckpointReply> reply) -> StateOp {
    return state_op::LookupByKey{std::move(key), std::move(reply), proven};
  };
  co_return co_await lookup(std::move(store), build);
}

// Recorded without waking the writer. A lookup queued afterwards still finds it, as the writer
// commits what it gathered before answering.
tl::expected<void, ShareError> resume_state_enqueue_accepted(const ResumeStateStore& store,
                                                             AcceptedOffer accepted) {
  return enqueue(store, state_op::RecordAccepted{std::move(accepted),
                                                 store.life()->options.now_seconds()});
}

// Forgets the acceptance alone and keeps the checkpoint rows, unlike clearing the transfer. It
// still counts as the transfer's end, so it is committed promptly.
tl::expected<void, ShareError> resume_state_enqueue_clear_accepted(const ResumeStateStore& store,
                                                                   const proto::Uuid& transfer_id) {
  return enqueue_end(store, state_op::ClearAccepted{transfer_id});
}

// The earliest time that counts is worked out here, before queueing, so time spent in the queue
// does not shorten the window.
boost::asio::awaitable<AcceptedReply> resume_state_lookup_accepted(ResumeStateStore store,
                                                                   proto::Uuid transfer_id,
                                                                   PeerKey peer_key,
                                                                   OfferedFiles files,
                                                                   std::chrono::seconds window) {
  auto ask = accepted_ask(store, transfer_id, peer_key, std::move(files), window);
  auto build = [&ask](rt::OneshotSender<AcceptedReply> reply) -> StateOp {
    return state_op::LookupAccepted{std::move(ask), std::move(reply)};
  };
  co_return co_await lookup<AcceptedReply>(std::move(store), build);
}

// Fetches in one trip what would otherwise take three lookups: the rows of this transfer, the row
// for `key` if one is given, and the matching acceptance.
boost::asio::awaitable<OfferStateReply> resume_state_lookup_offer(
    ResumeStateStore store, proto::Uuid transfer_id, PeerKey peer_key, OfferedFiles files,
    std::chrono::seconds window, std::optional<ResumeKey> key) {
  auto ask = accepted_ask(store, transfer_id, peer_key, std::move(files), window);
  auto build = [&ask, &key](rt::OneshotSender<OfferStateReply> reply) -> StateOp {
    return state_op::LookupOffer{std::move(ask), std::move(key), std::move(reply)};
  };
  co_return co_await lookup<OfferStateReply>(std::move(store), build);
}

namespace {

// The key's length goes in before its bytes, so that the border between key and size, and between
// one file and the next, cannot shift without changing the digest. Stored digests are compared
// with new ones, so changing this layout would stop acceptances already in the database from
// matching.
void digest_entry(proto::Blake3Hasher& hasher, std::string_view key, std::uint64_t size) {
  std::array<std::uint8_t, 8> number{};
  // Writes the number as eight bytes, lowest first, whatever the machine's byte order: 258 becomes
  // 2, 1 and six zeros.
  const auto put = [&](std::uint64_t value) {
    for (std::size_t i = 0; i < number.size(); ++i)
      number[i] = static_cast<std::uint8_t>(value >> (8 * i));
    hasher.update(std::span<const std::uint8_t>(number));
  };
  put(key.size());
  hasher.update(key);
  put(size);
}

// Saturating, so that no sum is beyond what the database can bind.
std::uint64_t add_bytes(std::uint64_t total, std::uint64_t size) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  // Compares against the room left instead of adding first, which could wrap. With 10 left below
  // the limit, a size of 9 is added normally, while 10 or more gives the limit itself.
  return size >= kMost - std::min(total, kMost) ? kMost : total + size;
}

OfferedFiles offered_files_finish(const proto::Blake3Hasher& hasher, std::uint64_t count,
                                  std::uint64_t total) {
  const auto digest = hasher.finalize();
  return OfferedFiles{count, total, proto::blake3_hex(digest)};
}

}  // namespace

// The digest depends on the order of the files as well as on their keys and sizes, so the same
// files in another order count as a different offer. An empty list gives a count and total of 0.
OfferedFiles offered_files(std::span<const TransferOffer> files) {
  proto::Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (const auto& file : files) {
    digest_entry(hasher, offer_display_name(file).file_key, file.file_size);
    total = add_bytes(total, file.file_size);
  }
  return offered_files_finish(hasher, files.size(), total);
}

// Describes the whole transfer from its first offer. A manifest gives the same result as
// offered_files would for offers with the same keys and sizes in the same order, since both go
// through digest_entry. Without a manifest, or with an empty one, the offer stands for a transfer
// of one file.
OfferedFiles offered_files_of_offer(const TransferOffer& first) {
  if (!first.manifest || first.manifest->empty()) return offered_files(std::span(&first, 1));
  proto::Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (const auto& [key, size] : *first.manifest) {
    digest_entry(hasher, key, size);
    total = add_bytes(total, size);
  }
  return offered_files_finish(hasher, first.manifest->size(), total);
}

// A row without a key is not proven by anyone, so it gives false for every key.
bool resume_checkpoint_proven_by(const ResumeCheckpoint& row, const PeerKey& proven) {
  return row.peer_key.has_value() && *row.peer_key == proven;
}

// Lower case is part of the stored form: the queries compare this text exactly, and peer_key_parse
// refuses upper-case digits.
std::string peer_key_hex(const PeerKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const std::uint8_t byte : key) {
    // High half first: the byte 0xa7 gives 10 and then 7, written as "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::optional<PeerKey> peer_key_parse(std::string_view hex) {
  // Besides refusing keys of the wrong length, this keeps the index 2 * i + 1 below inside the
  // text.
  if (hex.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  PeerKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Undoes peer_key_hex: "a7" gives 10 and 7, and 10 * 16 + 7 is 167, or 0xa7.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

// Builds the key under which an offer's progress is stored and looked up. The relative path is
// preferred, because two files of one transfer may share a name in different folders: "a/x.txt"
// and "b/x.txt" stay apart where "x.txt" would not. An empty relative path counts as none.
ResumeKey offer_display_name(const TransferOffer& offer) {
  const bool has_relative = offer.relative_path && !offer.relative_path->empty();
  return ResumeKey{has_relative ? *offer.relative_path : offer.file_name, offer.sender_device_id,
                   offer.file_size};
}

}  // namespace orb::share
