// Opening identity.db: the schema, its additive migrations and the settings table. The
// schema only ever grows by added columns; each is added by a statement tried on every
// open, whose failure (the column is already there) is dropped.
#include "orb/identity/identity_store.h"

#include <sys/stat.h>

#include "orb/identity/sqlite_connection.h"

namespace orb::identity {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS device_identity (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  signing_key BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_tokens (
  access_token TEXT NOT NULL,
  refresh_token TEXT NOT NULL,
  user_email TEXT NOT NULL,
  user_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contact (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  public_key BLOB NOT NULL,
  auto_trust INTEGER NOT NULL DEFAULT 0,
  auto_save_path TEXT,
  added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pinned_key (
  public_key BLOB PRIMARY KEY,
  owner_user_id TEXT NOT NULL,
  contact_id TEXT,
  pinned_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS paired_devices (
  device_id TEXT PRIMARY KEY,
  public_key BLOB NOT NULL,
  display_name TEXT,
  platform TEXT,
  device_type TEXT,
  paired_at INTEGER NOT NULL,
  auto_accept INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr const char* kMigrations[] = {
    "ALTER TABLE device_identity ADD COLUMN public_key BLOB",
    "ALTER TABLE device_identity ADD COLUMN key_location TEXT NOT NULL DEFAULT 'sqlite'",
    "ALTER TABLE auth_tokens ADD COLUMN token_location TEXT NOT NULL DEFAULT 'sqlite'",
};

}  // namespace

IdentityStore::IdentityStore(std::unique_ptr<SqliteConnection> connection)
    : connection_(std::move(connection)) {}
IdentityStore::IdentityStore(IdentityStore&&) noexcept = default;
IdentityStore& IdentityStore::operator=(IdentityStore&&) noexcept = default;
IdentityStore::~IdentityStore() = default;

void IdentityStore::remember_device(std::shared_ptr<SecretStore> secret_store,
                                    const proto::Uuid& device_id) {
  secret_store_ = std::move(secret_store);
  device_id_ = device_id;
}

tl::expected<IdentityStore, IdentityError> identity_store_open(
    const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  auto connection = SqliteConnection::open(path, busy_timeout);
  if (!connection) return tl::make_unexpected(std::move(connection.error()));
  if (auto created = (*connection)->execute_batch(kSchema); !created) {
    return tl::make_unexpected(std::move(created.error()));
  }
  for (const char* migration : kMigrations) {
    (void)(*connection)->execute_batch(migration);
  }
  return IdentityStore(std::move(*connection));
}

tl::expected<std::optional<std::string>, IdentityError> identity_store_get_setting(
    IdentityStore& store, std::string_view key) {
  auto statement = store.connection().prepare_cached("SELECT value FROM settings WHERE key = ?1");
  if (!statement) return tl::make_unexpected(std::move(statement.error()));
  statement->bind_text(1, key);
  auto row = statement->step();
  if (!row) return tl::make_unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return statement->column_text(0);
}

tl::expected<void, IdentityError> identity_store_set_setting(IdentityStore& store,
                                                             std::string_view key,
                                                             std::string_view value) {
  auto statement = store.connection().prepare_cached(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return tl::make_unexpected(std::move(statement.error()));
  statement->bind_text(1, key);
  statement->bind_text(2, value);
  if (auto ran = statement->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  return {};
}

bool read_diagnostics_opt_in(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kIdentityDbFileName;
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return true;
  auto store = identity_store_open(path);
  if (!store) return false;
  auto value = identity_store_get_setting(*store, "auto_send_diagnostics");
  if (!value) return false;
  return !*value || **value != "false";
}

}  // namespace orb::identity
