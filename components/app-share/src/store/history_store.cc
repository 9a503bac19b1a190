/*
 * Keeps transfers as rows of the SQLite table transfer_history. Opening the store creates or
 * extends the table, then moves rows over from an older database and drops the old table once they
 * are copied. Row writes prepare, bind and run through one helper, while reads step a statement
 * and decode columns by position, so the SQL text, the binding order and the decoding order have
 * to agree. SQLite errors come back as ShareError, except during the move, where they are logged
 * and the open still succeeds.
 */
#include "orb/share/store/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "orb/log/log.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_value.h"
#include "orb/proto/json_writer.h"
#include "store/row_decode.h"

namespace orb::share {
namespace {

using identity::SqliteConnection;
using identity::SqliteError;
using identity::StatementUse;

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The columns of transfer_history in table order; the legacy import names each one that
// the old table has and fills the others with NULL.
constexpr std::string_view kColumns[] = {
    "id",         "direction",    "peer_device_id", "peer_name",
    "file_name",  "file_size",    "status",         "bytes_transferred",
    "started_at", "completed_at", "save_path",      "text_content",
    "error_code", "failure_json", "diagnosis_json", "report_ids_json",
    "transport"};

// IF NOT EXISTS leaves a table that is already there as it is, so a column added here reaches
// existing databases only through an ALTER such as kAddTransport. It also needs a place in
// kColumns, both inserts, kSelectColumns, bind_row and read_row.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS transfer_history ("
    "id TEXT PRIMARY KEY, "
    "direction TEXT NOT NULL, "
    "peer_device_id TEXT, "
    "peer_name TEXT, "
    "file_name TEXT, "
    "file_size INTEGER, "
    "status TEXT NOT NULL, "
    "bytes_transferred INTEGER NOT NULL DEFAULT 0, "
    "started_at INTEGER NOT NULL, "
    "completed_at INTEGER, "
    "save_path TEXT, "
    "text_content TEXT, "
    "error_code TEXT, "
    "failure_json TEXT, "
    "diagnosis_json TEXT, "
    "report_ids_json TEXT, "
    "transport TEXT"
    ");";

// For a table that lacks the column. ADD COLUMN appends at the end, which is also where
// kCreateTable puts transport.
constexpr const char* kAddTransport = "ALTER TABLE transfer_history ADD COLUMN transport TEXT;";

// An old row with the same id is deleted first, so nothing of it survives, recorded report ids
// included. The new row also gets a new rowid, which history_trim_incoming_texts uses to order
// rows with equal started_at.
constexpr std::string_view kInsertColumns =
    "INSERT OR REPLACE INTO transfer_history (id, direction, peer_device_id, peer_name, "
    "file_name, file_size, status, bytes_transferred, started_at, completed_at, save_path, "
    "text_content, error_code, failure_json, diagnosis_json, report_ids_json, transport) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// The same insert, but a row already holding the id wins: only the id's uniqueness is
// let off, every other constraint still fails the statement.
constexpr std::string_view kInsertIfFree =
    "INSERT INTO transfer_history (id, direction, peer_device_id, peer_name, "
    "file_name, file_size, status, bytes_transferred, started_at, completed_at, save_path, "
    "text_content, error_code, failure_json, diagnosis_json, report_ids_json, transport) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
    "ON CONFLICT(id) DO NOTHING";

// read_row takes these by index, from id at 0 to transport at 16, so the order matters. Naming the
// columns keeps it fixed whatever order the table on disk has.
constexpr std::string_view kSelectColumns =
    "SELECT id, direction, peer_device_id, peer_name, file_name, file_size, status, "
    "bytes_transferred, started_at, completed_at, save_path, text_content, error_code, "
    "failure_json, diagnosis_json, report_ids_json, transport FROM transfer_history";

ShareError database(SqliteError error) {
  return ShareError::database(std::move(error));
}

// Turns a SqliteError into a ShareError and moves a value through. The overload below covers void,
// which has no value to move.
template <class T>
tl::expected<T, ShareError> lift(tl::expected<T, SqliteError> outcome) {
  if (!outcome) return tl::make_unexpected(database(std::move(outcome.error())));
  return std::move(*outcome);
}

tl::expected<void, ShareError> lift(tl::expected<void, SqliteError> outcome) {
  if (!outcome) return tl::make_unexpected(database(std::move(outcome.error())));
  return {};
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Serves both insert statements, which share one numbering. Parameters count from 1 while read_row
// counts columns from 0, so file_size goes in as ?6 and comes out as column 5.
void bind_row(StatementUse& statement, const HistoryRow& row) {
  statement.bind_text(1, row.id);
  statement.bind_text(2, row.direction);
  statement.bind_text(3, row.peer_device_id);
  statement.bind_text(4, row.peer_name);
  statement.bind_text(5, row.file_name);
  statement.bind_uint64(6, row.file_size);
  statement.bind_text(7, row.status);
  statement.bind_uint64(8, row.bytes_transferred);
  statement.bind_uint64(9, row.started_at);
  statement.bind_optional_uint64(10, row.completed_at);
  statement.bind_optional_text(11, view(row.save_path));
  statement.bind_optional_text(12, view(row.text_content));
  statement.bind_optional_text(13, view(row.error_code));
  statement.bind_optional_text(14, view(row.failure_json));
  statement.bind_optional_text(15, view(row.diagnosis_json));
  statement.bind_optional_text(16, view(row.report_ids_json));
  statement.bind_optional_text(17, view(row.transport));
}

// A text column that may be NULL, read as empty text when it is.
tl::expected<std::string, SqliteError> text_or_empty(const StatementUse& statement, int index) {
  auto text = statement.column_checked_optional_text(index);
  if (!text) return tl::make_unexpected(std::move(text.error()));
  return text->value_or(std::string());
}

// NULL reads as 0. The schema allows it for file_size, and the legacy import selects NULL for
// bytes_transferred when the old table has no such column.
tl::expected<std::uint64_t, SqliteError> count_or_zero(const StatementUse& statement, int index) {
  auto value = statement.column_checked_optional_uint64(index);
  if (!value) return tl::make_unexpected(std::move(value.error()));
  return value->value_or(0);
}

// The current row of a statement that selects the seventeen columns in table order.
tl::expected<HistoryRow, SqliteError> read_row(const StatementUse& statement) {
  HistoryRow row;
  RowDecode decode;
  decode(statement.column_checked_text(0), row.id);
  decode(statement.column_checked_text(1), row.direction);
  // Peer and file names may be NULL in the table but are plain strings in the row, so NULL and
  // empty text look the same from here on.
  decode(text_or_empty(statement, 2), row.peer_device_id);
  decode(text_or_empty(statement, 3), row.peer_name);
  decode(text_or_empty(statement, 4), row.file_name);
  decode(count_or_zero(statement, 5), row.file_size);
  decode(statement.column_checked_text(6), row.status);
  decode(count_or_zero(statement, 7), row.bytes_transferred);
  decode(statement.column_checked_uint64(8), row.started_at);
  decode(statement.column_checked_optional_uint64(9), row.completed_at);
  decode(statement.column_checked_optional_text(10), row.save_path);
  decode(statement.column_checked_optional_text(11), row.text_content);
  decode(statement.column_checked_optional_text(12), row.error_code);
  decode(statement.column_checked_optional_text(13), row.failure_json);
  decode(statement.column_checked_optional_text(14), row.diagnosis_json);
  decode(statement.column_checked_optional_text(15), row.report_ids_json);
  decode(statement.column_checked_optional_text(16), row.transport);
  if (auto decoded = decode.result(); !decoded) {
    return tl::make_unexpected(std::move(decoded.error()));
  }
  return row;
}

// The common path for statements that return no rows. Matching no row still counts as success, so
// a caller that needs the number of changed rows reads changes() right afterwards, before another
// write replaces it.
tl::expected<void, ShareError> run_update(HistoryStore& store, std::string_view sql,
                                          const std::function<void(StatementUse&)>& bind) {
  auto statement = store.connection().prepare_cached(sql);
  if (!statement) return tl::make_unexpected(database(std::move(statement.error())));
  bind(*statement);
  return lift(statement->run());
}

// The report ids already recorded, or an empty list when the text is not an array of
// {"kind", "id"} objects.
std::vector<std::pair<std::string, std::string>> parse_report_ids(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> ids;
  auto parsed = proto::parse_json_value(text);
  if (!parsed) return {};
  const auto* array = parsed->as_array();
  if (array == nullptr) return {};
  for (const auto& entry : *array) {
    const auto* kind = entry.find("kind");
    const auto* id = entry.find("id");
    // One malformed entry discards the whole list: [{"kind":"a","id":"1"},{"kind":"b"}] gives no
    // pairs, not one. history_add_report_id then writes a list holding just the id it is adding.
    if (kind == nullptr || id == nullptr || !kind->is_string() || !id->is_string()) return {};
    ids.emplace_back(*kind->as_string(), *id->as_string());
  }
  return ids;
}

// Must keep to the shape that parse_report_ids accepts, or the next append would drop the ids
// written here.
std::string write_report_ids(const std::vector<std::pair<std::string, std::string>>& ids) {
  std::string out;
  proto::JsonWriter writer(out);
  writer.begin_array();
  for (const auto& [kind, id] : ids) {
    writer.begin_object();
    writer.key("kind");
    writer.string(kind);
    writer.key("id");
    writer.string(id);
    writer.end_object();
  }
  writer.end_array();
  return out;
}

// Returns void so that history_import_legacy can log and leave in one statement. It is called only
// ahead of the DROP TABLE, which is what makes the message about legacy rows true.
void warn_migration_failed(const SqliteError& error) {
  log::warn(kHistoryLogTarget, "transfer-history migration failed; leaving legacy rows in place",
            {{"error", error.display()}});
}

}  // namespace

tl::expected<HistoryStore, ShareError> history_db_open_schema(const std::filesystem::path& path) {
  auto connection = SqliteConnection::open(path, kBusyTimeout);
  if (!connection) return tl::make_unexpected(database(std::move(connection.error())));
  if (auto created = (*connection)->execute_batch(kCreateTable); !created) {
    return tl::make_unexpected(database(std::move(created.error())));
  }
  // Fails with "duplicate column name" on every table that already has it.
  (void)(*connection)->execute_batch(kAddTransport);
  return HistoryStore(std::move(*connection));
}

// The schema comes first because the import inserts through the store. The import returns nothing,
// so a failed migration does not fail the open.
tl::expected<HistoryStore, ShareError> history_store_open(const std::filesystem::path& data_dir) {
  auto store = history_db_open_schema(data_dir / kShareDbFileName);
  if (!store) return store;
  history_import_legacy(*store, data_dir / "identity.db");
  return store;
}

// Copies the legacy rows, then drops their table so that later opens find nothing to do. If a step
// before the drop fails, the old table stays and the next open starts over; rows copied earlier
// are then replaced by id, not duplicated.
void history_import_legacy(HistoryStore& store, const std::filesystem::path& identity_db) {
  std::error_code status_error;
  if (!std::filesystem::exists(identity_db, status_error) || status_error) return;
  auto legacy = SqliteConnection::open(identity_db, kBusyTimeout);
  if (!legacy) {
    log::warn(kHistoryLogTarget, "transfer-history migration: cannot open legacy database",
              {{"error", legacy.error().display()}});
    return;
  }
  SqliteConnection& old_db = **legacy;

  {
    // The file can exist without the table, for instance after an earlier import dropped it. This
    // probe stops at its first row, and SQLite refuses DROP TABLE while a read on the same
    // connection is unfinished, so its use of the statement has to end with this block.
    auto probe = old_db.prepare_cached(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'transfer_history'");
    if (!probe) return;
    auto found = probe->step();
    if (!found || !*found) return;
  }

  std::vector<std::string> legacy_columns;
  {
    auto info = old_db.prepare_cached("PRAGMA table_info(transfer_history)");
    if (!info) return warn_migration_failed(info.error());
    for (;;) {
      auto row = info->step();
      if (!row) return warn_migration_failed(row.error());
      if (!*row) break;
      // Column 1 of table_info holds the name; column 0 is the position.
      if (auto name = info->column_checked_text(1)) legacy_columns.push_back(std::move(*name));
    }
  }

  // Keeps the order of kColumns so that read_row's indexes hold for an older table too. If only
  // transport is missing, the select ends in "report_ids_json, NULL AS transport FROM
  // transfer_history", and the row comes out with no transport.
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (i > 0) select += ", ";
    const std::string column(kColumns[i]);
    const bool present =
        std::find(legacy_columns.begin(), legacy_columns.end(), column) != legacy_columns.end();
    select += present ? column : "NULL AS " + column;
  }
  select += " FROM transfer_history";

  std::uint64_t imported = 0;
  {
    auto rows = old_db.prepare_cached(select);
    if (!rows) return warn_migration_failed(rows.error());
    for (;;) {
      auto next = rows->step();
      if (!next) return warn_migration_failed(next.error());
      if (!*next) break;
      auto row = read_row(*rows);
      if (!row) return warn_migration_failed(row.error());
      if (auto inserted = history_insert(store, *row); !inserted) {
        return warn_migration_failed(inserted.error().database_error());
      }
      ++imported;
    }
  }
  if (imported > 0) {
    log::info(kHistoryLogTarget, "migrated transfer history into share.db", {{"rows", imported}});
  }
  // Reached only after every row has been stored. If the drop fails, the next open finds the table
  // and copies its rows again.
  if (auto dropped = old_db.execute_batch("DROP TABLE transfer_history;"); !dropped) {
    log::warn(kHistoryLogTarget, "could not drop the legacy transfer_history table",
              {{"error", dropped.error().display()}});
  }
}

// Overwrites a row that has the same id; history_insert_incoming is the variant in which the
// existing row wins.
tl::expected<void, ShareError> history_insert(HistoryStore& store, const HistoryRow& row) {
  return run_update(store, kInsertColumns, [&](StatementUse& s) { bind_row(s, row); });
}

// Gives an empty optional when the row was stored, or the direction and peer of the row that
// already has the id. That existing row is left unchanged.
tl::expected<std::optional<HeldHistoryId>, ShareError> history_insert_incoming(
    HistoryStore& store, const HistoryRow& row) {
  auto inserted = run_update(store, kInsertIfFree, [&](StatementUse& s) { bind_row(s, row); });
  if (!inserted) return tl::make_unexpected(std::move(inserted.error()));
  // DO NOTHING is a success in SQLite, so only the change count tells the cases apart: 1 for a
  // stored row, 0 when the id was taken.
  if (store.connection().changes() > 0) return std::optional<HeldHistoryId>();

  auto held = store.connection().prepare_cached(
      "SELECT direction, peer_device_id FROM transfer_history WHERE id = ?1");
  if (!held) return tl::make_unexpected(database(std::move(held.error())));
  held->bind_text(1, row.id);
  auto found = held->step();
  if (!found) return tl::make_unexpected(database(std::move(found.error())));
  if (!*found) {
    // Only a row holding the id stops the insert; gone already means another
    // connection deleted it in between, which the caller treats as held all the same.
    return std::optional<HeldHistoryId>(HeldHistoryId{});
  }
  auto direction = held->column_checked_text(0);
  if (!direction) return tl::make_unexpected(database(std::move(direction.error())));
  auto peer = text_or_empty(*held, 1);
  if (!peer) return tl::make_unexpected(database(std::move(peer.error())));
  return std::optional<HeldHistoryId>(HeldHistoryId{std::move(*direction), std::move(*peer)});
}

// Newest first, and a limit of 0 gives an empty list. Names are bound as parameters, not written
// into the SQL; ?1 is the limit, so two names give NOT IN (?2, ?3).
tl::expected<std::vector<HistoryRow>, ShareError> history_list(
    HistoryStore& store, std::uint32_t limit, std::span<const std::string> excluded_names) {
  std::string sql(kSelectColumns);
  if (!excluded_names.empty()) {
    // In SQL, NULL NOT IN (...) is NULL rather than true. Without the IS NULL test, rows with no
    // file name would disappear as soon as one name was excluded.
    sql += " WHERE file_name IS NULL OR file_name NOT IN (";
    for (std::size_t i = 0; i < excluded_names.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += "?" + std::to_string(i + 2);
    }
    sql += ")";
  }
  sql += " ORDER BY started_at DESC LIMIT ?1";

  auto statement = store.connection().prepare_cached(sql);
  if (!statement) return tl::make_unexpected(database(std::move(statement.error())));
  statement->bind_int64(1, limit);
  for (std::size_t i = 0; i < excluded_names.size(); ++i) {
    statement->bind_text(static_cast<int>(i + 2), excluded_names[i]);
  }
  std::vector<HistoryRow> rows;
  for (;;) {
    auto next = statement->step();
    if (!next) return tl::make_unexpected(database(std::move(next.error())));
    if (!*next) break;
    auto row = read_row(*statement);
    if (!row) return tl::make_unexpected(database(std::move(row.error())));
    rows.push_back(std::move(*row));
  }
  return rows;
}

tl::expected<std::uint64_t, ShareError> history_delete_all(HistoryStore& store) {
  auto deleted = run_update(store, "DELETE FROM transfer_history", [](StatementUse&) {});
  if (!deleted) return tl::make_unexpected(std::move(deleted.error()));
  return static_cast<std::uint64_t>(store.connection().changes());
}

// Touches only incoming rows that carry text and returns how many it deleted. The cast to BLOB
// makes length() count bytes, since on text it counts characters. Ordering by rowid as well gives
// rows with equal started_at separate places and running sums.
tl::expected<std::uint64_t, ShareError> history_trim_incoming_texts(HistoryStore& store,
                                                                    TextHistoryBound bound) {
  // Counted from the newest: a row goes once the texts up to and including it pass
  // either bound, except the newest one.
  constexpr std::string_view kTrim =
      "DELETE FROM transfer_history WHERE rowid IN (SELECT rowid FROM (SELECT rowid, "
      "ROW_NUMBER() OVER newest AS n, "
      "SUM(length(CAST(text_content AS BLOB))) OVER newest AS bytes "
      "FROM transfer_history WHERE direction = 'incoming' AND text_content IS NOT NULL "
      "WINDOW newest AS (ORDER BY started_at DESC, rowid DESC)) "
      "WHERE n > 1 AND (n > ?1 OR bytes > ?2))";
  // With bounds of 3 texts and 10 bytes, and sizes of 4, 5, 3 and 1 from the newest, the sums are
  // 4, 9, 12 and 13, so the third and fourth rows go. A newest text of 50 bytes stays because its
  // n is 1, but then every older text is over the byte bound.
  auto trimmed = run_update(store, kTrim, [&](StatementUse& s) {
    s.bind_uint64(1, bound.texts);
    s.bind_uint64(2, bound.bytes);
  });
  if (!trimmed) return tl::make_unexpected(std::move(trimmed.error()));
  return static_cast<std::uint64_t>(store.connection().changes());
}

// An unknown id and a row with no recorded failure both give an empty optional.
tl::expected<std::optional<std::string>, ShareError> history_get_failure(HistoryStore& store,
                                                                         std::string_view id) {
  auto statement =
      store.connection().prepare_cached("SELECT failure_json FROM transfer_history WHERE id = ?1");
  if (!statement) return tl::make_unexpected(database(std::move(statement.error())));
  statement->bind_text(1, id);
  auto found = statement->step();
  if (!found) return tl::make_unexpected(database(std::move(found.error())));
  if (!*found) return std::optional<std::string>();
  return lift(statement->column_checked_optional_text(0));
}

// Reads the list, appends the pair and writes the whole list back. Adding the same pair twice
// stores it twice. An unknown id is no error: the list starts empty and the UPDATE matches
// nothing.
tl::expected<void, ShareError> history_add_report_id(HistoryStore& store, std::string_view id,
                                                     std::string_view kind,
                                                     std::string_view report_id) {
  std::vector<std::pair<std::string, std::string>> ids;
  {
    auto statement = store.connection().prepare_cached(
        "SELECT report_ids_json FROM transfer_history WHERE id = ?1");
    if (!statement) return tl::make_unexpected(database(std::move(statement.error())));
    statement->bind_text(1, id);
    auto found = statement->step();
    if (!found) return tl::make_unexpected(database(std::move(found.error())));
    if (*found && !statement->column_is_null(0)) ids = parse_report_ids(statement->column_text(0));
  }
  ids.emplace_back(std::string(kind), std::string(report_id));
  const std::string json = write_report_ids(ids);
  return run_update(store, "UPDATE transfer_history SET report_ids_json = ?1 WHERE id = ?2",
                    [&](StatementUse& s) {
                      s.bind_text(1, json);
                      s.bind_text(2, id);
                    });
}

// Writes all three columns on each call: without a save_path the column becomes NULL instead of
// keeping its old path, and completed_at is set whatever the status is.
tl::expected<void, ShareError> history_set_status(HistoryStore& store, std::string_view id,
                                                  std::string_view status,
                                                  std::uint64_t completed_at,
                                                  std::optional<std::string_view> save_path) {
  return run_update(
      store,
      "UPDATE transfer_history SET status = ?1, completed_at = ?2, save_path = ?3 WHERE id = ?4",
      [&](StatementUse& s) {
        s.bind_text(1, status);
        s.bind_uint64(2, completed_at);
        s.bind_optional_text(3, save_path);
        s.bind_text(4, id);
      });
}

// Here bytes is the new total, not an amount to add.
tl::expected<void, ShareError> history_set_bytes(HistoryStore& store, std::string_view id,
                                                 std::uint64_t bytes) {
  return run_update(store, "UPDATE transfer_history SET bytes_transferred = ?1 WHERE id = ?2",
                    [&](StatementUse& s) {
                      s.bind_uint64(1, bytes);
                      s.bind_text(2, id);
                    });
}

// Leaves status and completed_at alone; those go through history_set_status.
tl::expected<void, ShareError> history_set_failure_columns(HistoryStore& store, std::string_view id,
                                                           std::string_view error_code,
                                                           std::string_view failure_json,
                                                           std::string_view diagnosis_json) {
  return run_update(store,
                    "UPDATE transfer_history SET error_code = ?1, failure_json = ?2, "
                    "diagnosis_json = ?3 WHERE id = ?4",
                    [&](StatementUse& s) {
                      s.bind_text(1, error_code);
                      s.bind_text(2, failure_json);
                      s.bind_text(3, diagnosis_json);
                      s.bind_text(4, id);
                    });
}

tl::expected<void, ShareError> history_set_transport(HistoryStore& store, std::string_view id,
                                                     std::string_view transport) {
  return run_update(store, "UPDATE transfer_history SET transport = ?1 WHERE id = ?2",
                    [&](StatementUse& s) {
                      s.bind_text(1, transport);
                      s.bind_text(2, id);
                    });
}

// Undoes history_set_failure_columns, after which history_get_failure finds nothing for the row.
// The status stays as it was.
tl::expected<void, ShareError> history_clear_failure_columns(HistoryStore& store,
                                                             std::string_view id) {
  return run_update(store,
                    "UPDATE transfer_history SET error_code = NULL, failure_json = NULL, "
                    "diagnosis_json = NULL WHERE id = ?1",
                    [&](StatementUse& s) { s.bind_text(1, id); });
}

// Copies how one incoming transfer ended onto another incoming row, which keeps its own names,
// start time, text, transport and report ids. The EXISTS test requires a source that has left
// 'pending' and 'sending'. Without it, a missing source would make the subquery yield NULLs, and
// the NOT NULL on status would fail the statement; with it, the update simply matches no row.
tl::expected<void, ShareError> history_copy_ending(HistoryStore& store, std::string_view from,
                                                   std::string_view to) {
  return run_update(
      store,
      "UPDATE transfer_history SET (status, bytes_transferred, completed_at, save_path, "
      "error_code, failure_json, diagnosis_json) = (SELECT status, bytes_transferred, "
      "completed_at, save_path, error_code, failure_json, diagnosis_json FROM transfer_history "
      "WHERE id = ?1) WHERE id = ?2 AND direction = 'incoming' AND EXISTS (SELECT 1 FROM "
      "transfer_history WHERE id = ?1 AND direction = 'incoming' AND status NOT IN "
      "('pending', 'sending'))",
      [&](StatementUse& s) {
        s.bind_text(1, from);
        s.bind_text(2, to);
      });
}

// Fails all unfinished rows at once, with the same time and failure details, and returns their
// number. There is no filter on id or direction, so a transfer still running when this is called
// is marked too. Rows that already ended keep their status.
tl::expected<std::uint64_t, ShareError> history_mark_interrupted(HistoryStore& store,
                                                                 std::uint64_t completed_at,
                                                                 std::string_view error_code,
                                                                 std::string_view failure_json,
                                                                 std::string_view diagnosis_json) {
  auto marked = run_update(store,
                           "UPDATE transfer_history SET status = 'failed', completed_at = ?1, "
                           "error_code = ?2, failure_json = ?3, diagnosis_json = ?4 "
                           "WHERE status IN ('sending', 'pending')",
                           [&](StatementUse& s) {
                             s.bind_uint64(1, completed_at);
                             s.bind_text(2, error_code);
                             s.bind_text(3, failure_json);
                             s.bind_text(4, diagnosis_json);
                           });
  if (!marked) return tl::make_unexpected(std::move(marked.error()));
  return static_cast<std::uint64_t>(store.connection().changes());
}

}  // namespace orb::share
