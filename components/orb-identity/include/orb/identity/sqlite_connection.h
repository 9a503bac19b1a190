// A thin owner of one SQLite connection and its cache of prepared statements, shared by
// every store of the service (identity.db, share.db, transfer_state.db). Each distinct
// statement text is compiled once per connection and reused; a use of a cached statement
// binds its parameters (always bound, never spliced into the text), steps it, and resets
// it when the use ends. Every failure comes back as a SqliteError carrying SQLite's result
// code and its own description ("database is locked"); a connection is used by one thread
// at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "orb/identity/sqlite_error.h"

namespace orb::identity {

// The error of a failed call with result code `code` on `db` (which may be null when the
// connection could not even be allocated).
SqliteError sqlite_error(sqlite3* db, int code);

// One borrowed use of a cached statement. Binding failures are kept and reported by the
// first step. Not copyable; moving hands the use over.
class StatementUse {
 public:
  StatementUse(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  StatementUse(StatementUse&& other) noexcept;
  StatementUse& operator=(StatementUse&&) = delete;
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse();

  // Parameters count from 1, as in the statement text's ?1, ?2 ...
  void bind_text(int index, std::string_view text);
  void bind_optional_text(int index, const std::optional<std::string_view>& text);
  void bind_blob(int index, std::span<const std::uint8_t> bytes);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);
  // An unsigned value above 2^63 - 1 cannot be stored: the statement then fails at its
  // first step with SQLITE_RANGE.
  void bind_uint64(int index, std::uint64_t value);
  void bind_optional_uint64(int index, std::optional<std::uint64_t> value);

  // True when a row is ready to be read, false when the statement has finished.
  tl::expected<bool, SqliteError> step();
  // Steps to the end, ignoring any rows.
  tl::expected<void, SqliteError> run();

  // Column reads of the current row, counting from 0. NULL reads as empty (text and
  // bytes) or 0; the optional form reads NULL as none.
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  std::int64_t column_int64(int index) const;
  bool column_is_null(int index) const;
  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL ... of the column in the current row.
  int column_type(int index) const;

  // Checked reads, for rows that must have a given shape. A column of another type
  // (NULL included) fails with SQLITE_MISMATCH, a negative integer read as unsigned or a
  // value past `max` with SQLITE_RANGE; the text names the column.
  tl::expected<std::string, SqliteError> column_checked_text(int index) const;
  tl::expected<std::optional<std::string>, SqliteError> column_checked_optional_text(
      int index) const;
  tl::expected<std::uint64_t, SqliteError> column_checked_uint64(
      int index, std::uint64_t max = INT64_MAX) const;
  tl::expected<std::optional<std::uint64_t>, SqliteError> column_checked_optional_uint64(
      int index) const;

 private:
  void note_bind(int code);

  sqlite3* db_;
  sqlite3_stmt* statement_;
  std::optional<SqliteError> bind_failure_;
};

class SqliteConnection {
 public:
  // Opens read-write, creating the file, with URI names accepted and SQLite's own mutex
  // off (the holder serialises use), then sets the busy timeout.
  static tl::expected<std::unique_ptr<SqliteConnection>, SqliteError> open(
      const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Statements separated by ";", run once, outside the cache.
  tl::expected<void, SqliteError> execute_batch(const char* sql);
  // The cached statement for `sql`, compiled on its first use.
  tl::expected<StatementUse, SqliteError> prepare_cached(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a transaction is open (BEGIN without its COMMIT or ROLLBACK yet).
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  using OwnedStatement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

  sqlite3* db_;
  std::unordered_map<std::string, OwnedStatement> cache_;
};

}  // namespace orb::identity
