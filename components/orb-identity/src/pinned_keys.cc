// The pinned_key table. A pin's read and write run under one hold of the caller's mutex,
// so two pins of one key on this connection cannot both insert.
#include "orb/identity/pinned_keys.h"

#include "identity_log.h"
#include "orb/identity/sqlite_connection.h"
#include "unix_time.h"

namespace orb::identity {
namespace {

// One row of pinned_key.
struct PinnedKey {
  std::vector<std::uint8_t> public_key;
  std::string owner_user_id;
  std::optional<std::string> contact_id;
  std::int64_t pinned_at = 0;
};

tl::expected<std::optional<PinnedKey>, IdentityError> read_pin(
    IdentityStore& store, std::span<const std::uint8_t> public_key) {
  auto statement = store.connection().prepare_cached(
      "SELECT public_key, owner_user_id, contact_id, pinned_at FROM pinned_key "
      "WHERE public_key = ?1");
  if (!statement) return tl::make_unexpected(std::move(statement.error()));
  statement->bind_blob(1, public_key);
  auto row = statement->step();
  if (!row) return tl::make_unexpected(std::move(row.error()));
  if (!*row) return std::optional<PinnedKey>();
  return std::optional<PinnedKey>(PinnedKey{statement->column_blob(0), statement->column_text(1),
                                            statement->column_optional_text(2),
                                            statement->column_int64(3)});
}

}  // namespace

tl::expected<std::optional<std::string>, IdentityError> identity_store_get_pinned_key(
    IdentityStore& store, std::span<const std::uint8_t> public_key) {
  auto pin = read_pin(store, public_key);
  if (!pin) return tl::make_unexpected(std::move(pin.error()));
  if (!*pin) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*pin)->owner_user_id));
}

tl::expected<void, IdentityError> identity_store_pin_key(
    IdentityStore& store, std::span<const std::uint8_t> public_key, std::string_view owner_user_id,
    std::optional<std::string_view> contact_id) {
  auto pin = read_pin(store, public_key);
  if (!pin) return tl::make_unexpected(std::move(pin.error()));

  if (!*pin) {
    auto now = unix_seconds_now();
    if (!now) return tl::make_unexpected(std::move(now.error()));
    auto insert = store.connection().prepare_cached(
        "INSERT INTO pinned_key (public_key, owner_user_id, contact_id, pinned_at) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return tl::make_unexpected(std::move(insert.error()));
    insert->bind_blob(1, public_key);
    insert->bind_text(2, owner_user_id);
    insert->bind_optional_text(3, contact_id);
    insert->bind_int64(4, *now);
    if (auto ran = insert->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
    identity_log(kStoreLogTarget, LogLevel::Info, "pinned peer public key",
                 {{"owner", std::string(owner_user_id)}});
    return {};
  }

  const PinnedKey& existing = **pin;
  if (existing.owner_user_id != owner_user_id) {
    identity_log(kStoreLogTarget, LogLevel::Warn,
                 "refusing to re-pin a key already pinned to a different owner",
                 {{"existing_owner", existing.owner_user_id},
                  {"attempted_owner", std::string(owner_user_id)}});
    return tl::make_unexpected(IdentityError::pin_conflict(existing.owner_user_id));
  }
  if (!contact_id || existing.contact_id == *contact_id) return {};
  auto update = store.connection().prepare_cached(
      "UPDATE pinned_key SET contact_id = ?1 WHERE public_key = ?2");
  if (!update) return tl::make_unexpected(std::move(update.error()));
  update->bind_text(1, *contact_id);
  update->bind_blob(2, public_key);
  if (auto ran = update->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  return {};
}

tl::expected<void, IdentityError> identity_store_remove_pinned_keys_for_owner(
    IdentityStore& store, std::string_view owner_user_id) {
  auto remove =
      store.connection().prepare_cached("DELETE FROM pinned_key WHERE owner_user_id = ?1");
  if (!remove) return tl::make_unexpected(std::move(remove.error()));
  remove->bind_text(1, owner_user_id);
  if (auto ran = remove->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  const auto removed = store.connection().changes();
  if (removed > 0) {
    identity_log(kStoreLogTarget, LogLevel::Info, "removed pinned keys for owner",
                 {{"owner", std::string(owner_user_id)}, {"removed", std::to_string(removed)}});
  }
  return {};
}

}  // namespace orb::identity
