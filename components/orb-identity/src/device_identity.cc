// Creating, loading and migrating the device identity, renaming it, and signing with it.
#include "orb/identity/device_identity.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "identity_log.h"
#include "orb/crypto/sodium_init.h"
#include "orb/identity/sqlite_connection.h"
#include "unix_time.h"

namespace orb::identity {
namespace {

constexpr std::string_view kKeyInStore = "keychain";

// The row as read; signing_key holds a secret only in a row from before the store.
struct IdentityRow {
  std::string id;
  std::string display_name;
  std::vector<std::uint8_t> signing_key;
  std::int64_t created_at = 0;
  std::string key_location;

  ~IdentityRow() { sodium_memzero(signing_key.data(), signing_key.size()); }
};

tl::expected<std::optional<IdentityRow>, IdentityError> read_identity_row(IdentityStore& store) {
  auto statement = store.connection().prepare_cached(
      "SELECT id, display_name, signing_key, created_at, key_location FROM device_identity "
      "LIMIT 1");
  if (!statement) return tl::make_unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return tl::make_unexpected(std::move(row.error()));
  if (!*row) return std::optional<IdentityRow>();
  std::optional<IdentityRow> found(std::in_place);
  found->id = statement->column_text(0);
  found->display_name = statement->column_text(1);
  found->signing_key = statement->column_blob(2);
  found->created_at = statement->column_int64(3);
  found->key_location = statement->column_text(4);
  return found;
}

std::vector<LogField> device_fields(const std::string& device_id, const SecretStore& secrets) {
  return {{"device_id", device_id}, {"backend", std::string(secrets.backend_label())}};
}

// Moves a legacy row's secret into the store; the row changes only once the store has
// given the same 32 bytes back.
tl::expected<void, IdentityError> migrate_legacy_secret(IdentityStore& store,
                                                        const IdentityRow& row,
                                                        SecretStore& secrets) {
  if (row.signing_key.size() != 32) {
    return tl::make_unexpected(
        IdentityError::serialization("signing key in database is not 32 bytes"));
  }
  const SecretBytes legacy(std::span<const std::uint8_t, 32>(row.signing_key.data(), 32));
  if (auto stored = secrets.store(row.id, legacy.view()); !stored) return stored;
  auto read_back = secrets.read(row.id);
  if (!read_back) return tl::make_unexpected(std::move(read_back.error()));
  if (!*read_back || !(**read_back == legacy)) {
    return tl::make_unexpected(IdentityError::secret_store(
        "secret store did not round-trip the migrated key; keeping plaintext copy"));
  }
  auto update = store.connection().prepare_cached(
      "UPDATE device_identity SET signing_key = ?1, key_location = 'keychain' WHERE id = ?2");
  if (!update) return tl::make_unexpected(std::move(update.error()));
  update->bind_blob(1, {});
  update->bind_text(2, row.id);
  if (auto ran = update->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  identity_log(kStoreLogTarget, LogLevel::Info,
               "migrated plaintext device secret to external secret store",
               device_fields(row.id, secrets));
  return {};
}

}  // namespace

DeviceSigningKey DeviceSigningKey::from_secret(std::span<const std::uint8_t, 32> secret) {
  orb::crypto::ensure_sodium();
  DeviceSigningKey key;
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_seed_keypair(public_key.data(), key.keypair_.data(), secret.data());
  return key;
}

DeviceSigningKey::~DeviceSigningKey() {
  sodium_memzero(keypair_.data(), keypair_.size());
}

DeviceSignature device_key_sign(const DeviceSigningKey& key,
                                std::span<const std::uint8_t> message) {
  orb::crypto::ensure_sodium();
  DeviceSignature signature{};
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           key.keypair().data()) != 0) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return signature;
}

tl::expected<DeviceIdentity, IdentityError> identity_create(
    IdentityStore& store, std::string_view display_name,
    std::shared_ptr<SecretStore> secret_store) {
  orb::crypto::ensure_sodium();
  const proto::Uuid id = proto::uuid_new_v4();
  const std::string id_text = proto::uuid_to_string(id);
  SecretBytes secret;
  randombytes_buf(secret.mutable_view().data(), secret.view().size());
  auto signing_key = DeviceSigningKey::from_secret(secret.view());

  auto now = unix_seconds_now();
  if (!now) return tl::make_unexpected(std::move(now.error()));
  if (auto stored = secret_store->store(id_text, secret.view()); !stored) {
    return tl::make_unexpected(std::move(stored.error()));
  }

  auto insert = store.connection().prepare_cached(
      "INSERT INTO device_identity (id, display_name, signing_key, public_key, created_at, "
      "key_location) VALUES (?1, ?2, ?3, ?4, ?5, 'keychain')");
  if (!insert) return tl::make_unexpected(std::move(insert.error()));
  insert->bind_text(1, id_text);
  insert->bind_text(2, display_name);
  insert->bind_blob(3, {});
  insert->bind_blob(4, signing_key.public_key());
  insert->bind_int64(5, *now);
  if (auto ran = insert->run(); !ran) return tl::make_unexpected(std::move(ran.error()));

  identity_log(kStoreLogTarget, LogLevel::Info, "created device identity (secret in store)",
               {{"device_id", id_text},
                {"display_name", std::string(display_name)},
                {"backend", std::string(secret_store->backend_label())}});
  store.remember_device(secret_store, id);
  return DeviceIdentity{id, std::string(display_name), std::move(signing_key), *now};
}

tl::expected<DeviceIdentity, IdentityError> identity_load_or_create(
    IdentityStore& store, std::string_view new_display_name,
    std::shared_ptr<SecretStore> secret_store) {
  auto row = read_identity_row(store);
  if (!row) return tl::make_unexpected(std::move(row.error()));
  if (!*row) return identity_create(store, new_display_name, std::move(secret_store));
  const IdentityRow& found = **row;

  auto id = proto::uuid_parse(found.id);
  if (!id) {
    return tl::make_unexpected(
        IdentityError::serialization("invalid UUID in database: " + id.error()));
  }

  std::optional<DeviceSigningKey> signing_key;
  if (found.key_location == kKeyInStore) {
    auto secret = secret_store->read(found.id);
    if (!secret) return tl::make_unexpected(std::move(secret.error()));
    if (!*secret) {
      identity_log(kStoreLogTarget, LogLevel::Warn,
                   "device secret missing from store \u2014 regenerating identity (pairings and "
                   "server registration must be redone)",
                   device_fields(found.id, *secret_store));
      auto remove = store.connection().prepare_cached("DELETE FROM device_identity WHERE id = ?1");
      if (!remove) return tl::make_unexpected(std::move(remove.error()));
      remove->bind_text(1, found.id);
      if (auto ran = remove->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
      return identity_create(store, found.display_name, std::move(secret_store));
    }
    signing_key = DeviceSigningKey::from_secret((*secret)->view());
  } else {
    if (auto migrated = migrate_legacy_secret(store, found, *secret_store); !migrated) {
      return tl::make_unexpected(std::move(migrated.error()));
    }
    signing_key = DeviceSigningKey::from_secret(
        std::span<const std::uint8_t, 32>(found.signing_key.data(), 32));
  }

  // Rows from before the public_key column get it now; the load itself never reads it,
  // so a failure here costs nothing.
  if (auto fill = store.connection().prepare_cached(
          "UPDATE device_identity SET public_key = ?1 WHERE id = ?2 AND public_key IS NULL")) {
    fill->bind_blob(1, signing_key->public_key());
    fill->bind_text(2, found.id);
    (void)fill->run();
  }

  identity_log(kStoreLogTarget, LogLevel::Info, "loaded device identity (secret in store)",
               device_fields(found.id, *secret_store));
  store.remember_device(secret_store, *id);
  return DeviceIdentity{*id, found.display_name, std::move(*signing_key), found.created_at};
}

tl::expected<void, IdentityError> identity_store_set_display_name(IdentityStore& store,
                                                                  std::string_view display_name) {
  auto update = store.connection().prepare_cached("UPDATE device_identity SET display_name = ?1");
  if (!update) return tl::make_unexpected(std::move(update.error()));
  update->bind_text(1, display_name);
  if (auto ran = update->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  if (store.connection().changes() == 0) return tl::make_unexpected(IdentityError::not_found());
  identity_log(kStoreLogTarget, LogLevel::Info, "updated device display name",
               {{"display_name", std::string(display_name)}});
  return {};
}

}  // namespace orb::identity
