/*
 * Runs one query on a connection of its own and copies each value into strings before closing it,
 * so the result depends on nothing SQLite owns.
 */
#include "support/sqlite_rows.h"

#include <sqlite3.h>

namespace orb::test {

tl::expected<SqliteRows, std::string> sqlite_rows(const std::filesystem::path& file, const std::string& query,
                                                  const std::vector<std::string>& parameters) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle, whose message must be copied before the close;
    // closing a null handle does nothing.
    std::string why = "cannot open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return tl::unexpected(std::move(why));
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  SqliteRows rows;
  // A failed prepare skips the loop and reaches the same error path as a failed step.
  int step = sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr);
  if (step == SQLITE_OK) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const auto* text = sqlite3_column_text(statement, column);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
  }
  // Only SQLITE_DONE is success: an error midway discards the rows already read.
  std::string why = step == SQLITE_DONE ? "" : "cannot read " + file.string() + ": " + sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (!why.empty()) return tl::unexpected(std::move(why));
  return rows;
}

}  // namespace orb::test
