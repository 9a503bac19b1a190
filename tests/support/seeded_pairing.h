// Device identities made in service data folders before any service runs on them, and
// pairings recorded between them, so a test starts services that are paired from their
// first moment without going through a PIN. The identity is the one a service would make
// on its first start (its row in identity.db, its secret in the folder's "secrets"), and
// the pairing is the row a finished pairing writes: the peer's id and public key.
// Include it only from a test target that links orb-identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/identity/device_secret_store.h"
#include "orb/identity/identity_store.h"
#include "orb/identity/paired_devices.h"
#include "orb/proto/uuid.h"

namespace orb::test {

struct SeededIdentity {
  std::string device_id;
  std::vector<std::uint8_t> public_key;
};

// Creates the identity of the service that will run on `data_dir`, which holds none yet.
inline tl::expected<SeededIdentity, std::string> seed_identity(const std::filesystem::path& data_dir,
                                                               std::string_view display_name) {
  auto store = identity::identity_store_open(data_dir / identity::kIdentityDbFileName);
  if (!store) return tl::unexpected(store.error().display());
  auto secrets = identity::file_secret_store(data_dir / identity::kSecretsFolderName);
  auto created = identity::identity_create(*store, display_name, std::move(secrets));
  if (!created) return tl::unexpected(created.error().display());
  const auto key = created->public_key();
  return SeededIdentity{proto::uuid_to_string(created->id), {key.begin(), key.end()}};
}

// Records `peer` as paired in the identity.db of `data_dir`.
inline tl::expected<void, std::string> seed_pairing(const std::filesystem::path& data_dir,
                                                    const SeededIdentity& peer, bool auto_accept = false) {
  auto store = identity::identity_store_open(data_dir / identity::kIdentityDbFileName);
  if (!store) return tl::unexpected(store.error().display());
  if (auto upserted = identity::identity_store_upsert_paired_device(*store, peer.device_id, peer.public_key);
      !upserted) {
    return tl::unexpected(upserted.error().display());
  }
  if (!auto_accept) return {};
  auto set = identity::identity_store_set_auto_accept(*store, peer.device_id, true);
  if (!set) return tl::unexpected(set.error().display());
  return {};
}

// Both folders' identities, each folder recording the other as paired.
inline tl::expected<std::pair<SeededIdentity, SeededIdentity>, std::string> seed_paired_identities(
    const std::filesystem::path& first_dir, const std::filesystem::path& second_dir) {
  auto first = seed_identity(first_dir, "first");
  if (!first) return tl::unexpected(first.error());
  auto second = seed_identity(second_dir, "second");
  if (!second) return tl::unexpected(second.error());
  if (auto paired = seed_pairing(first_dir, *second); !paired) return tl::unexpected(paired.error());
  if (auto paired = seed_pairing(second_dir, *first); !paired) return tl::unexpected(paired.error());
  return std::pair{std::move(*first), std::move(*second)};
}

}  // namespace orb::test
