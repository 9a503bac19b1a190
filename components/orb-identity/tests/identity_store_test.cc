// Opening identity.db, its schema and migrations, the settings table, the busy timeout
// and the start-up read of the diagnostics opt-in, all on real database files.
#include "orb/identity/identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "orb/identity/sqlite_connection.h"
#include "raw_db.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace orb::identity {
namespace {

using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The stored value, none for an absent key; a failed read fails the test.
std::optional<std::string> setting(IdentityStore& store, std::string_view key) {
  auto value = identity_store_get_setting(store, key);
  if (!value) {
    ADD_FAILURE() << value.error().display();
    return std::nullopt;
  }
  return *value;
}

class IdentityStoreTest : public ::testing::Test {
 protected:
  IdentityStore open_store(std::chrono::milliseconds busy_timeout = kIdentityBusyTimeout) {
    auto store = identity_store_open(db_path_, busy_timeout);
    if (!store) ADD_FAILURE() << store.error().display();
    return std::move(*store);
  }

  TempDir dir_;
  fs::path db_path_ = dir_.path() / "identity.db";
};

TEST_F(IdentityStoreTest, FreshOpenCreatesTheSixTablesWithTheAddedColumns) {
  { auto store = open_store(); }
  RawDb db(db_path_);
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (Rows{{"auth_tokens"},
                  {"contact"},
                  {"device_identity"},
                  {"paired_devices"},
                  {"pinned_key"},
                  {"settings"}}));
  EXPECT_EQ(db.columns("device_identity"),
            (std::vector<std::string>{"id", "display_name", "signing_key", "created_at",
                                      "public_key", "key_location"}));
  EXPECT_EQ(db.columns("auth_tokens"),
            (std::vector<std::string>{"access_token", "refresh_token", "user_email", "user_id",
                                      "updated_at", "token_location"}));
  EXPECT_EQ(db.columns("contact"),
            (std::vector<std::string>{"id", "display_name", "public_key", "auto_trust",
                                      "auto_save_path", "added_at"}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type IN ('index', 'trigger', 'view') "
                    "AND name NOT LIKE 'sqlite_autoindex_%'"),
            Rows{});
  EXPECT_EQ(db.value("SELECT count(*) FROM contact"), "0");
}

TEST_F(IdentityStoreTest, TheDatabaseAndItsJournalAreTheOwnersAloneWhateverTheUmask) {
  const mode_t saved = ::umask(022);
  auto store = open_store();
  ::umask(saved);
  EXPECT_EQ(fs::status(db_path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A write in progress keeps a journal beside the database, with the database's mode.
  RawDb writer(db_path_);
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('k', 'v')"),
            SQLITE_OK);
  const fs::path journal = db_path_.string() + "-journal";
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(fs::status(journal).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(writer.exec("ROLLBACK"), SQLITE_OK);
}

TEST_F(IdentityStoreTest, ReopeningChangesNeitherSchemaNorRows) {
  {
    auto store = open_store();
    ASSERT_TRUE(identity_store_set_setting(store, "visibility", "everyone"));
  }
  const std::string dump = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  Rows before;
  {
    RawDb db(db_path_);
    before = db.rows(dump);
  }
  { auto store = open_store(); }
  RawDb db(db_path_);
  EXPECT_EQ(db.rows(dump), before);
  EXPECT_EQ(db.rows("SELECT key, value FROM settings"), (Rows{{"visibility", "everyone"}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM contact"), "0");
}

TEST_F(IdentityStoreTest, LegacyTablesGetTheLaterColumnsWithTheirDefaults) {
  {
    RawDb db(db_path_);
    ASSERT_EQ(db.exec("CREATE TABLE device_identity (id TEXT PRIMARY KEY, display_name TEXT "
                      "NOT NULL, signing_key BLOB NOT NULL, created_at INTEGER NOT NULL);"
                      "CREATE TABLE auth_tokens (access_token TEXT NOT NULL, refresh_token TEXT "
                      "NOT NULL, user_email TEXT NOT NULL, user_id TEXT NOT NULL, updated_at "
                      "INTEGER NOT NULL);"
                      "INSERT INTO device_identity VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', "
                      "'old laptop', zeroblob(32), 1600000000);"
                      "INSERT INTO auth_tokens VALUES ('a', 'r', 'e@example.org', "
                      "'7c9e6679-7425-40de-944b-e07fc1f90ae7', 1600000000);"),
              SQLITE_OK);
  }
  { auto store = open_store(); }
  RawDb db(db_path_);
  EXPECT_EQ(db.rows("SELECT display_name, public_key, key_location FROM device_identity"),
            (Rows{{"old laptop", "NULL", "sqlite"}}));
  EXPECT_EQ(db.rows("SELECT access_token, token_location FROM auth_tokens"),
            (Rows{{"a", "sqlite"}}));
}

TEST_F(IdentityStoreTest, OpenFailsWithTheDatabaseErrorWhenThePathIsNoDatabase) {
  // Each case builds its fixture in a fresh folder and names the path to open.
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    std::string display;
  } cases[] = {
      {"a folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "identity.db");
         return dir / "identity.db";
       },
       "database error: unable to open database file"},
      {"a text file",
       [](const fs::path& dir) {
         std::ofstream(dir / "identity.db") << "these are not the pages of a database";
         return dir / "identity.db";
       },
       "database error: file is not a database"},
      {"below a file",
       [](const fs::path& dir) {
         std::ofstream(dir / "plain") << "x";
         return dir / "plain" / "identity.db";
       },
       "database error: unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto store = identity_store_open(c.make(dir.path()));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), IdentityError::Kind::Database);
    EXPECT_EQ(store.error().display(), c.display);
  }
}

TEST_F(IdentityStoreTest, SettingsAreReadBackByExactKey) {
  auto store = open_store();
  EXPECT_EQ(setting(store, "save_dir"), std::optional<std::string>());

  ASSERT_TRUE(identity_store_set_setting(store, "language", ""));
  EXPECT_EQ(setting(store, "language"), std::optional<std::string>(""));

  ASSERT_TRUE(identity_store_set_setting(store, "visibility", "contacts"));
  ASSERT_TRUE(identity_store_set_setting(store, "visibility", "everyone"));
  ASSERT_TRUE(identity_store_set_setting(store, "Visibility", "nobody"));
  EXPECT_EQ(setting(store, "visibility"), std::optional<std::string>("everyone"));
  EXPECT_EQ(setting(store, "Visibility"), std::optional<std::string>("nobody"));

  RawDb db(db_path_);
  EXPECT_EQ(db.rows("SELECT key, value FROM settings ORDER BY key"),
            (Rows{{"Visibility", "nobody"}, {"language", ""}, {"visibility", "everyone"}}));
}

TEST_F(IdentityStoreTest, KeysAndValuesAreBoundNotSpliced) {
  auto store = open_store();
  const std::string hostile = "x'); DROP TABLE settings; --";
  ASSERT_TRUE(identity_store_set_setting(store, hostile, hostile));
  EXPECT_EQ(setting(store, hostile), std::optional<std::string>(hostile));
  EXPECT_EQ(setting(store, "x"), std::optional<std::string>());
}

TEST_F(IdentityStoreTest, EachStatementIsCompiledOncePerConnection) {
  auto store = open_store();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(identity_store_set_setting(store, "locale", "de-CH"));
    ASSERT_TRUE(identity_store_get_setting(store, "locale"));
  }
  int prepared = 0;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(store.connection().handle(), nullptr);
       statement != nullptr;
       statement = sqlite3_next_stmt(store.connection().handle(), statement)) {
    ++prepared;
  }
  EXPECT_EQ(prepared, 2);
}

TEST_F(IdentityStoreTest, BusyTimeoutIsFiveSecondsUnlessGiven) {
  const auto busy_timeout = [](IdentityStore& store) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(store.connection().handle(), "PRAGMA busy_timeout", -1, &statement, nullptr);
    sqlite3_step(statement);
    const int value = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    return value;
  };
  auto standard = open_store();
  EXPECT_EQ(busy_timeout(standard), 5000);
  auto short_wait = open_store(std::chrono::milliseconds(30));
  EXPECT_EQ(busy_timeout(short_wait), 30);
}

TEST_F(IdentityStoreTest, ALockHeldPastTheBusyTimeoutFailsWithDatabaseIsLocked) {
  const struct {
    const char* lock;
    std::function<tl::expected<void, IdentityError>(IdentityStore&)> operation;
  } cases[] = {
      {"BEGIN IMMEDIATE",
       [](IdentityStore& store) {
         return identity_store_set_setting(store, "visibility", "none");
       }},
      {"BEGIN EXCLUSIVE",
       [](IdentityStore& store) -> tl::expected<void, IdentityError> {
         auto value = identity_store_get_setting(store, "visibility");
         if (!value) return tl::make_unexpected(value.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    auto store = open_store(std::chrono::milliseconds(30));
    ASSERT_TRUE(identity_store_set_setting(store, "visibility", "everyone"));

    RawDb holder(db_path_);
    ASSERT_EQ(holder.exec(c.lock), SQLITE_OK);
    const auto blocked = c.operation(store);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), IdentityError::Kind::Database);
    EXPECT_EQ(blocked.error().display(), "database error: database is locked");

    ASSERT_EQ(holder.exec("ROLLBACK"), SQLITE_OK);
    EXPECT_TRUE(c.operation(store));
  }
}

TEST(ReadDiagnosticsOptIn, FollowsTheStoredSettingAndItsFallbacks) {
  const auto with_setting = [](std::optional<std::string> value) {
    return [value](const fs::path& data_dir) {
      auto store = identity_store_open(data_dir / "identity.db");
      ASSERT_TRUE(store);
      if (value) {
        ASSERT_TRUE(identity_store_set_setting(*store, "auto_send_diagnostics", *value));
      }
    };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool expected;
  } cases[] = {
      {"no database", [](const fs::path&) {}, true},
      {"key absent", with_setting(std::nullopt), true},
      {"false", with_setting("false"), false},
      {"capitalised False", with_setting("False"), true},
      {"0", with_setting("0"), true},
      {"empty", with_setting(""), true},
      {"true", with_setting("true"), true},
      {"not a database",
       [](const fs::path& data_dir) { std::ofstream(data_dir / "identity.db") << "plain text"; },
       false},
      {"a folder in its place",
       [](const fs::path& data_dir) { fs::create_directory(data_dir / "identity.db"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    EXPECT_EQ(read_diagnostics_opt_in(dir.path()), c.expected);
  }
}

TEST(ReadDiagnosticsOptIn, CreatesNothingWithoutADatabase) {
  TempDir dir;
  EXPECT_TRUE(read_diagnostics_opt_in(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(read_diagnostics_opt_in(dir.path() / "missing"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace orb::identity
