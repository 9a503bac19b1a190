// The paired_devices table.
#include "orb/identity/paired_devices.h"

#include <cstdint>

#include "identity_log.h"
#include "orb/identity/sqlite_connection.h"
#include "unix_time.h"

namespace orb::identity {
namespace {

// The columns every read selects, in the order read_device takes them.
std::string select_devices(std::string_view rest) {
  return "SELECT device_id, public_key, display_name, platform, device_type, paired_at, "
         "auto_accept FROM paired_devices " +
         std::string(rest);
}

PairedDevice read_device(const StatementUse& statement) {
  return PairedDevice{statement.column_text(0),          statement.column_blob(1),
                      statement.column_optional_text(2), statement.column_optional_text(3),
                      statement.column_optional_text(4), statement.column_int64(5),
                      statement.column_int64(6) != 0};
}

tl::expected<std::vector<PairedDevice>, IdentityError> read_devices(
    tl::expected<StatementUse, SqliteError>& statement, std::size_t at_most) {
  if (!statement) return tl::make_unexpected(std::move(statement.error()));
  std::vector<PairedDevice> devices;
  while (devices.size() < at_most) {
    auto row = statement->step();
    if (!row) return tl::make_unexpected(std::move(row.error()));
    if (!*row) break;
    devices.push_back(read_device(*statement));
  }
  return devices;
}

tl::expected<std::optional<PairedDevice>, IdentityError> first_device(
    tl::expected<StatementUse, SqliteError>& statement) {
  auto devices = read_devices(statement, 1);
  if (!devices) return tl::make_unexpected(std::move(devices.error()));
  if (devices->empty()) return std::optional<PairedDevice>();
  return std::optional<PairedDevice>(std::move(devices->front()));
}

}  // namespace

tl::expected<std::optional<PairedDevice>, IdentityError> identity_store_get_paired_device(
    IdentityStore& store, std::string_view device_id) {
  static const std::string sql = select_devices("WHERE device_id = ?1");
  auto statement = store.connection().prepare_cached(sql);
  if (statement) statement->bind_text(1, device_id);
  return first_device(statement);
}

tl::expected<std::optional<PairedDevice>, IdentityError> identity_store_get_paired_device_by_key(
    IdentityStore& store, std::span<const std::uint8_t> public_key) {
  static const std::string sql = select_devices("WHERE public_key = ?1 LIMIT 1");
  auto statement = store.connection().prepare_cached(sql);
  if (statement) statement->bind_blob(1, public_key);
  return first_device(statement);
}

tl::expected<std::vector<PairedDevice>, IdentityError> identity_store_list_paired_devices(
    IdentityStore& store) {
  static const std::string sql = select_devices("ORDER BY paired_at DESC");
  auto statement = store.connection().prepare_cached(sql);
  return read_devices(statement, SIZE_MAX);
}

tl::expected<void, IdentityError> identity_store_upsert_paired_device(
    IdentityStore& store, std::string_view device_id, std::span<const std::uint8_t> public_key) {
  auto now = unix_seconds_now();
  if (!now) return tl::make_unexpected(std::move(now.error()));
  auto upsert = store.connection().prepare_cached(
      "INSERT INTO paired_devices (device_id, public_key, paired_at, auto_accept) "
      "VALUES (?1, ?2, ?3, 0) ON CONFLICT(device_id) DO UPDATE SET "
      "public_key = excluded.public_key, paired_at = excluded.paired_at");
  if (!upsert) return tl::make_unexpected(std::move(upsert.error()));
  upsert->bind_text(1, device_id);
  upsert->bind_blob(2, public_key);
  upsert->bind_int64(3, *now);
  if (auto ran = upsert->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  identity_log(kStoreLogTarget, LogLevel::Info, "paired device",
               {{"device_id", std::string(device_id)}});
  return {};
}

tl::expected<void, IdentityError> identity_store_update_paired_metadata(
    IdentityStore& store, std::string_view device_id, std::optional<std::string_view> display_name,
    std::optional<std::string_view> platform, std::optional<std::string_view> device_type) {
  auto update = store.connection().prepare_cached(
      "UPDATE paired_devices SET display_name = ?1, platform = COALESCE(?2, platform), "
      "device_type = COALESCE(?3, device_type) WHERE device_id = ?4");
  if (!update) return tl::make_unexpected(std::move(update.error()));
  update->bind_optional_text(1, display_name);
  update->bind_optional_text(2, platform);
  update->bind_optional_text(3, device_type);
  update->bind_text(4, device_id);
  if (auto ran = update->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  return {};
}

tl::expected<void, IdentityError> identity_store_set_auto_accept(IdentityStore& store,
                                                                 std::string_view device_id,
                                                                 bool auto_accept) {
  auto update = store.connection().prepare_cached(
      "UPDATE paired_devices SET auto_accept = ?1 WHERE device_id = ?2");
  if (!update) return tl::make_unexpected(std::move(update.error()));
  update->bind_int64(1, auto_accept ? 1 : 0);
  update->bind_text(2, device_id);
  if (auto ran = update->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  if (store.connection().changes() == 0) return tl::make_unexpected(IdentityError::not_found());
  return {};
}

tl::expected<void, IdentityError> identity_store_remove_paired_device(IdentityStore& store,
                                                                      std::string_view device_id) {
  auto remove =
      store.connection().prepare_cached("DELETE FROM paired_devices WHERE device_id = ?1");
  if (!remove) return tl::make_unexpected(std::move(remove.error()));
  remove->bind_text(1, device_id);
  if (auto ran = remove->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  identity_log(kStoreLogTarget, LogLevel::Info, "removed paired device",
               {{"device_id", std::string(device_id)}});
  return {};
}

}  // namespace orb::identity
