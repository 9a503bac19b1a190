// A second, plain connection to a store's database file for building fixtures and
// reading back what the store wrote, through the same wrapper the stores use.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orb/identity/sqlite_connection.h"

namespace orb::share::testing {

class SqlFile {
 public:
  explicit SqlFile(const std::filesystem::path& path) {
    auto opened = identity::SqliteConnection::open(path, std::chrono::milliseconds(5000));
    if (!opened) {
      ADD_FAILURE() << "cannot open " << path << ": " << opened.error().display();
      return;
    }
    connection_ = std::move(*opened);
  }

  // Runs statements whose results nobody needs; false (and a test failure) on an error.
  bool exec(const char* sql) {
    auto ran = connection_->execute_batch(sql);
    if (!ran) ADD_FAILURE() << ran.error().display() << " in " << sql;
    return bool(ran);
  }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_->handle(), sql.c_str(), -1, &statement, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(connection_->handle()) << " in " << sql;
      return out;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return out;
  }

  identity::SqliteConnection& connection() { return *connection_; }

 private:
  std::unique_ptr<identity::SqliteConnection> connection_;
};

}  // namespace orb::share::testing
