#include "orb/identity/sqlite_connection.h"

#include <climits>
#include <utility>

#include "orb/proto/private_folders.h"

namespace orb::identity {

SqliteError sqlite_error(sqlite3* db, int code) {
  // sqlite3_errmsg describes the most recent failure on the connection; without one
  // the code's generic text is all there is.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError{code, message != nullptr ? message : "unknown error"};
}

StatementUse::StatementUse(StatementUse&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_failure_(std::move(other.bind_failure_)) {}

StatementUse::~StatementUse() {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

void StatementUse::note_bind(int code) {
  if (code != SQLITE_OK && !bind_failure_) bind_failure_ = sqlite_error(db_, code);
}

void StatementUse::bind_text(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
}

void StatementUse::bind_optional_text(int index, const std::optional<std::string_view>& text) {
  if (text) {
    bind_text(index, *text);
  } else {
    note_bind(sqlite3_bind_null(statement_, index));
  }
}

void StatementUse::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob with a null pointer would bind NULL; an empty key or an empty
  // signing_key column must stay a blob.
  static const std::uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  note_bind(sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

void StatementUse::bind_int64(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(statement_, index, value));
}

void StatementUse::bind_null(int index) {
  note_bind(sqlite3_bind_null(statement_, index));
}

void StatementUse::bind_uint64(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    if (!bind_failure_) {
      bind_failure_ = SqliteError{SQLITE_RANGE, "parameter " + std::to_string(index) + ": " +
                                                    std::to_string(value) +
                                                    " is too large for an SQLite integer"};
    }
    return;
  }
  bind_int64(index, static_cast<std::int64_t>(value));
}

void StatementUse::bind_optional_uint64(int index, std::optional<std::uint64_t> value) {
  if (value) {
    bind_uint64(index, *value);
  } else {
    bind_null(index);
  }
}

tl::expected<bool, SqliteError> StatementUse::step() {
  if (bind_failure_) return tl::make_unexpected(*bind_failure_);
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return tl::make_unexpected(sqlite_error(db_, code));
}

tl::expected<void, SqliteError> StatementUse::run() {
  for (;;) {
    auto row = step();
    if (!row) return tl::make_unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

std::string StatementUse::column_text(int index) const {
  const auto* text = sqlite3_column_text(statement_, index);
  const int size = sqlite3_column_bytes(statement_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> StatementUse::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::vector<std::uint8_t> StatementUse::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  const int size = sqlite3_column_bytes(statement_, index);
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

std::int64_t StatementUse::column_int64(int index) const {
  return sqlite3_column_int64(statement_, index);
}

bool StatementUse::column_is_null(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

int StatementUse::column_type(int index) const {
  return sqlite3_column_type(statement_, index);
}

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

std::string column_label(sqlite3_stmt* statement, int index) {
  const char* name = sqlite3_column_name(statement, index);
  return name != nullptr ? "column `" + std::string(name) + "`" : "column " + std::to_string(index);
}

SqliteError type_mismatch(sqlite3_stmt* statement, int index, std::string_view wanted) {
  return SqliteError{SQLITE_MISMATCH,
                     column_label(statement, index) + " is " +
                         std::string(type_name(sqlite3_column_type(statement, index))) +
                         ", expected " + std::string(wanted)};
}

}  // namespace

tl::expected<std::string, SqliteError> StatementUse::column_checked_text(int index) const {
  if (column_type(index) != SQLITE_TEXT) {
    return tl::make_unexpected(type_mismatch(statement_, index, "text"));
  }
  return column_text(index);
}

tl::expected<std::optional<std::string>, SqliteError> StatementUse::column_checked_optional_text(
    int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  auto text = column_checked_text(index);
  if (!text) return tl::make_unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

tl::expected<std::uint64_t, SqliteError> StatementUse::column_checked_uint64(
    int index, std::uint64_t max) const {
  if (column_type(index) != SQLITE_INTEGER) {
    return tl::make_unexpected(type_mismatch(statement_, index, "an integer"));
  }
  const std::int64_t value = column_int64(index);
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return tl::make_unexpected(SqliteError{
        SQLITE_RANGE,
        column_label(statement_, index) + " holds " + std::to_string(value) + ", out of range"});
  }
  return static_cast<std::uint64_t>(value);
}

tl::expected<std::optional<std::uint64_t>, SqliteError>
StatementUse::column_checked_optional_uint64(int index) const {
  if (column_is_null(index)) return std::optional<std::uint64_t>();
  auto value = column_checked_uint64(index);
  if (!value) return tl::make_unexpected(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

tl::expected<std::unique_ptr<SqliteConnection>, SqliteError> SqliteConnection::open(
    const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  // The databases hold the device's account, contacts and history: a new file is made
  // owner-only before SQLite opens it, and its journals take that mode from it. Where
  // that fails, SQLite's own open fails too and says why in its words.
  proto::create_private_file(path);
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    auto error = sqlite_error(db, code);
    sqlite3_close(db);
    return tl::make_unexpected(std::move(error));
  }
  const auto millis = busy_timeout.count();
  code = sqlite3_busy_timeout(db, millis > INT_MAX ? INT_MAX : static_cast<int>(millis));
  if (code != SQLITE_OK) {
    auto error = sqlite_error(db, code);
    sqlite3_close(db);
    return tl::make_unexpected(std::move(error));
  }
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

SqliteConnection::~SqliteConnection() {
  cache_.clear();  // every statement is finalised before the connection closes
  sqlite3_close(db_);
}

tl::expected<void, SqliteError> SqliteConnection::execute_batch(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return tl::make_unexpected(sqlite_error(db_, code));
  return {};
}

tl::expected<StatementUse, SqliteError> SqliteConnection::prepare_cached(std::string_view sql) {
  auto found = cache_.find(std::string(sql));
  if (found == cache_.end()) {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK) {
      sqlite3_finalize(statement);
      return tl::make_unexpected(sqlite_error(db_, code));
    }
    found = cache_.emplace(std::string(sql), OwnedStatement(statement)).first;
  }
  return StatementUse(db_, found->second.get());
}

std::int64_t SqliteConnection::changes() const {
  return sqlite3_changes64(db_);
}

bool SqliteConnection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace orb::identity
