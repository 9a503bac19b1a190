#include "file_secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "identity_log.h"
#include "orb/proto/descriptor_io.h"
#include "orb/proto/unique_fd.h"
#include "orb/proto/utf8.h"

namespace orb::identity {
namespace {

std::string os_text(int error) {
  return std::system_category().message(error);
}

IdentityError secret_error(std::string_view what, int error) {
  return IdentityError::secret_store(std::string(what) + os_text(error));
}

bool is_folder(const std::filesystem::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// mkdir -p where every folder it creates gets mode 0700 whatever the umask; returns 0 or
// the errno of the first failure.
int make_private_folders(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
      return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
    }
    const int error = errno;
    if (error == EEXIST) return is_folder(dir) ? 0 : EEXIST;
    if (error != ENOENT || attempt > 0) return error;
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return error;
    if (const int parent_error = make_private_folders(parent); parent_error != 0) {
      return parent_error;
    }
  }
  return ENOENT;
}

int fsync_folder(const std::filesystem::path& dir) {
  proto::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

std::string secret_file_stem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size());
  std::size_t index = 0;
  while (index < name.size()) {
    const char c = name[index];
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      stem.push_back(c);
      ++index;
      continue;
    }
    stem.push_back('_');
    if (byte < 0x80) {
      ++index;
    } else {
      // A whole UTF-8 sequence, or one maximal invalid piece, becomes a single "_".
      const int length = proto::utf8_sequence_length(name.substr(index));
      index += static_cast<std::size_t>(length > 0 ? length : -length);
    }
  }
  return stem;
}

std::filesystem::path FileSecretStore::path_for(std::string_view name) const {
  return dir_ / (secret_file_stem(name) + ".key");
}

std::filesystem::path FileSecretStore::temporary_path_for(std::string_view name) const {
  return dir_ / (secret_file_stem(name) + ".key.tmp");
}

tl::expected<void, IdentityError> FileSecretStore::store(std::string_view name,
                                                         std::span<const std::uint8_t, 32> secret) {
  if (const int error = make_private_folders(dir_); error != 0) {
    return tl::make_unexpected(secret_error("failed to create secret dir: ", error));
  }
  const auto final_path = path_for(name);
  const auto temporary_path = temporary_path_for(name);

  proto::UniqueFd fd(
      ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return tl::make_unexpected(secret_error("failed to open secret file: ", errno));
  // open's mode applies only to a file it creates; a leftover one keeps its own.
  if (::fchmod(fd.get(), 0600) != 0) {
    return tl::make_unexpected(secret_error("failed to open secret file: ", errno));
  }
  if (const int error = proto::descriptor_write_all(fd.get(), secret); error != 0) {
    return tl::make_unexpected(secret_error("failed to write secret: ", error));
  }
  if (::fsync(fd.get()) != 0) {
    return tl::make_unexpected(secret_error("failed to flush secret: ", errno));
  }
  if (::close(fd.release()) != 0) {
    return tl::make_unexpected(secret_error("failed to persist secret file: ", errno));
  }
  if (::rename(temporary_path.c_str(), final_path.c_str()) != 0) {
    return tl::make_unexpected(secret_error("failed to persist secret file: ", errno));
  }
  // Until the folder itself is on disk, a crash could bring back the old name's entry.
  if (const int error = fsync_folder(dir_); error != 0) {
    return tl::make_unexpected(secret_error("failed to persist secret file: ", error));
  }
  identity_log(kSecretStoreLogTarget, LogLevel::Info, "stored device secret key in file",
               {{"backend", std::string(kFileBackendLabel)}});
  return {};
}

tl::expected<std::optional<SecretBytes>, IdentityError> FileSecretStore::read(
    std::string_view name) {
  const auto path = path_for(name);
  proto::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SecretBytes>();
    return tl::make_unexpected(secret_error("failed to read secret file: ", errno));
  }
  // One byte more than a secret is enough to tell a wrong length; a large file is not
  // read whole.
  std::uint8_t buffer[33];
  std::size_t total = 0;
  while (total < sizeof buffer) {
    const ssize_t count = ::read(fd.get(), buffer + total, sizeof buffer - total);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      sodium_memzero(buffer, sizeof buffer);
      return tl::make_unexpected(secret_error("failed to read secret file: ", error));
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  if (total != 32) {
    sodium_memzero(buffer, sizeof buffer);
    return tl::make_unexpected(IdentityError::serialization("secret key in store is not 32 bytes"));
  }
  SecretBytes secret(std::span<const std::uint8_t, 32>(buffer, 32));
  sodium_memzero(buffer, sizeof buffer);
  return std::optional<SecretBytes>(secret);
}

tl::expected<void, IdentityError> FileSecretStore::remove(std::string_view name) {
  const auto path = path_for(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tl::make_unexpected(secret_error("failed to delete secret file: ", errno));
  }
  return {};
}

}  // namespace orb::identity
