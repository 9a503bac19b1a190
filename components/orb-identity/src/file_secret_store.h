// The owner-only file store of device secrets: one file of exactly 32 bytes per name in
// the secrets folder. A secret is written to a fresh "<name>.key.tmp" (whatever stood at
// that name is removed first, and the new file is created exclusively, mode 0600, never
// through a link), flushed, renamed over "<name>.key", and the folder is flushed, so the
// final file is always the old secret or the new one, never a partial one. A failed write
// leaves the temporary file behind. The folder and any missing parent are created with
// mode 0700; an existing folder of ours that others may write is tightened to 0700, and
// one of another user is refused (store and read fail with a secret-store error naming
// the owner). A key is read only from a regular file of ours, never through a link, that
// no other user may write; one that others may only read is read and tightened to 0600.
// A folder that is readable but not writable still serves reads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orb/identity/device_secret_store.h"

namespace orb::identity {

// The file-safe form of a name: every character that is not an ASCII letter, an ASCII
// digit or "-" becomes one "_" (a character of several bytes too).
std::string secret_file_stem(std::string_view name);

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path secrets_dir) : dir_(std::move(secrets_dir)) {}

  tl::expected<void, IdentityError> store(std::string_view name,
                                          std::span<const std::uint8_t, 32> secret) override;
  tl::expected<std::optional<SecretBytes>, IdentityError> read(std::string_view name) override;
  tl::expected<void, IdentityError> remove(std::string_view name) override;
  std::string_view backend_label() const override { return kFileBackendLabel; }

  // The secret file of `name` and the temporary file it is written through.
  std::filesystem::path path_for(std::string_view name) const;
  std::filesystem::path temporary_path_for(std::string_view name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace orb::identity
