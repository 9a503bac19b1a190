// Saving, loading and clearing the account session. The session key is made by the first
// save that needs one and reused after sign-outs; a regenerated identity has a new device
// id and with it a new key, so a session sealed under the old one loads as none.
#include "orb/identity/account_session.h"

#include <sodium.h>

#include "identity_log.h"
#include "orb/crypto/sodium_init.h"
#include "orb/identity/device_secret_store.h"
#include "orb/identity/sqlite_connection.h"
#include "token_seal.h"
#include "unix_time.h"

namespace orb::identity {
namespace {

constexpr std::string_view kTokensSealed = "keychain";

tl::expected<SecretStore*, IdentityError> secret_store_of(IdentityStore& store) {
  if (!store.secret_store() || !store.device_id()) {
    return tl::make_unexpected(IdentityError::secret_store(
        "no device-secret store on this connection: the device identity was not loaded on it"));
  }
  return store.secret_store().get();
}

std::string session_key_name(const proto::Uuid& device_id) {
  return proto::uuid_to_string(device_id) + "-session";
}

// The stored session key, or a new one stored for the next save and load.
tl::expected<SecretBytes, IdentityError> obtain_session_key(IdentityStore& store) {
  auto secrets = secret_store_of(store);
  if (!secrets) return tl::make_unexpected(std::move(secrets.error()));
  const std::string name = session_key_name(*store.device_id());
  auto existing = (*secrets)->read(name);
  if (!existing) return tl::make_unexpected(std::move(existing.error()));
  if (*existing) return **existing;
  orb::crypto::ensure_sodium();
  SecretBytes key;
  randombytes_buf(key.mutable_view().data(), key.view().size());
  if (auto stored = (*secrets)->store(name, key.view()); !stored) {
    return tl::make_unexpected(std::move(stored.error()));
  }
  return key;
}

struct TokenRow {
  std::int64_t rowid = 0;
  std::string access_token;
  std::string refresh_token;
  std::string user_email;
  std::string user_id;
  std::string token_location;
};

tl::expected<std::optional<TokenRow>, IdentityError> read_token_row(IdentityStore& store) {
  auto statement = store.connection().prepare_cached(
      "SELECT rowid, access_token, refresh_token, user_email, user_id, token_location "
      "FROM auth_tokens LIMIT 1");
  if (!statement) return tl::make_unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return tl::make_unexpected(std::move(row.error()));
  if (!*row) return std::optional<TokenRow>();
  return std::optional<TokenRow>(TokenRow{statement->column_int64(0), statement->column_text(1),
                                          statement->column_text(2), statement->column_text(3),
                                          statement->column_text(4), statement->column_text(5)});
}

// Seals a session found in clear. Best effort: on any failure the clear row stays and is
// tried again at the next load.
void seal_clear_row(IdentityStore& store, const TokenRow& row) {
  auto key = obtain_session_key(store);
  if (!key) return;
  auto update = store.connection().prepare_cached(
      "UPDATE auth_tokens SET access_token = ?1, refresh_token = ?2, token_location = 'keychain' "
      "WHERE rowid = ?3");
  if (!update) return;
  update->bind_text(1, token_seal(key->view(), row.access_token));
  update->bind_text(2, token_seal(key->view(), row.refresh_token));
  update->bind_int64(3, row.rowid);
  (void)update->run();
}

}  // namespace

tl::expected<void, IdentityError> identity_store_save_tokens(IdentityStore& store,
                                                             std::string_view access_token,
                                                             std::string_view refresh_token,
                                                             std::string_view user_email,
                                                             const proto::Uuid& user_id) {
  auto now = unix_seconds_now();
  if (!now) return tl::make_unexpected(std::move(now.error()));
  auto key = obtain_session_key(store);
  if (!key) return tl::make_unexpected(std::move(key.error()));
  const std::string sealed_access = token_seal(key->view(), access_token);
  const std::string sealed_refresh = token_seal(key->view(), refresh_token);

  auto clear = store.connection().prepare_cached("DELETE FROM auth_tokens");
  if (!clear) return tl::make_unexpected(std::move(clear.error()));
  if (auto ran = clear->run(); !ran) return tl::make_unexpected(std::move(ran.error()));

  auto insert = store.connection().prepare_cached(
      "INSERT INTO auth_tokens (access_token, refresh_token, user_email, user_id, updated_at, "
      "token_location) VALUES (?1, ?2, ?3, ?4, ?5, 'keychain')");
  if (!insert) return tl::make_unexpected(std::move(insert.error()));
  insert->bind_text(1, sealed_access);
  insert->bind_text(2, sealed_refresh);
  insert->bind_text(3, user_email);
  insert->bind_text(4, proto::uuid_to_string(user_id));
  insert->bind_int64(5, *now);
  if (auto ran = insert->run(); !ran) return tl::make_unexpected(std::move(ran.error()));

  identity_log(kStoreLogTarget, LogLevel::Info, "saved auth tokens",
               {{"email", std::string(user_email)}});
  return {};
}

tl::expected<std::optional<AuthTokens>, IdentityError> identity_store_load_tokens(
    IdentityStore& store) {
  auto row = read_token_row(store);
  if (!row) return tl::make_unexpected(std::move(row.error()));
  if (!*row) return std::optional<AuthTokens>();
  const TokenRow& found = **row;

  auto user_id = proto::uuid_parse(found.user_id);
  if (!user_id) {
    return tl::make_unexpected(
        IdentityError::serialization("invalid user_id UUID: " + user_id.error()));
  }

  if (found.token_location == kTokensSealed) {
    auto secrets = secret_store_of(store);
    if (!secrets) return tl::make_unexpected(std::move(secrets.error()));
    auto key = (*secrets)->read(session_key_name(*store.device_id()));
    if (!key) return tl::make_unexpected(std::move(key.error()));
    if (!*key) return std::optional<AuthTokens>();
    auto access_token = token_open((*key)->view(), found.access_token);
    auto refresh_token = token_open((*key)->view(), found.refresh_token);
    if (!access_token || !refresh_token) return std::optional<AuthTokens>();
    return std::optional<AuthTokens>(AuthTokens{std::move(*access_token), std::move(*refresh_token),
                                                found.user_email, *user_id});
  }

  if (store.secret_store() && store.device_id()) seal_clear_row(store, found);
  return std::optional<AuthTokens>(
      AuthTokens{found.access_token, found.refresh_token, found.user_email, *user_id});
}

tl::expected<void, IdentityError> identity_store_clear_tokens(IdentityStore& store) {
  auto clear = store.connection().prepare_cached("DELETE FROM auth_tokens");
  if (!clear) return tl::make_unexpected(std::move(clear.error()));
  if (auto ran = clear->run(); !ran) return tl::make_unexpected(std::move(ran.error()));
  identity_log(kStoreLogTarget, LogLevel::Info, "cleared auth tokens");
  return {};
}

}  // namespace orb::identity
