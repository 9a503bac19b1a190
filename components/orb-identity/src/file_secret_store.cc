#include "file_secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "identity_log.h"
#include "orb/proto/descriptor_io.h"
#include "orb/proto/private_folders.h"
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

std::string owner_text(const struct stat& metadata) {
  return "it is owned by another user (uid " + std::to_string(metadata.st_uid) + ")";
}

std::string mode_text(const struct stat& metadata) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(metadata.st_mode & 07777));
  return octal;
}

// The secrets folder, opened without following a link in its place. A folder of another
// user is refused: whoever owns it could swap the files in it. With `tighten`, a folder
// of ours that others may write is made 0700. `missing` tells a folder that is not there.
tl::expected<proto::UniqueFd, IdentityError> open_secrets_folder(const std::filesystem::path& dir,
                                                                 std::string_view failure,
                                                                 bool tighten,
                                                                 bool* missing = nullptr) {
  proto::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (missing != nullptr) *missing = error == ENOENT;
    return tl::make_unexpected(secret_error(failure, error));
  }
  struct stat metadata {};
  if (::fstat(fd.get(), &metadata) != 0) return tl::make_unexpected(secret_error(failure, errno));
  if (metadata.st_uid != ::geteuid()) {
    return tl::make_unexpected(IdentityError::secret_store(
        std::string(failure) + "the secrets folder: " + owner_text(metadata)));
  }
  if (tighten && (metadata.st_mode & 022) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return tl::make_unexpected(secret_error(failure, errno));
  }
  return fd;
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
  if (const int error = proto::make_private_folders(dir_); error != 0) {
    return tl::make_unexpected(secret_error("failed to create secret dir: ", error));
  }
  auto folder = open_secrets_folder(dir_, "failed to create secret dir: ", true);
  if (!folder) return tl::make_unexpected(folder.error());
  const int dir_fd = folder->get();
  const auto final_name = path_for(name).filename();
  const auto temporary_name = temporary_path_for(name).filename();

  // A leftover temporary file is removed rather than reused: whatever is at that name
  // (a link planted there, a file with wider access) is never written through.
  if (::unlinkat(dir_fd, temporary_name.c_str(), 0) != 0 && errno != ENOENT) {
    return tl::make_unexpected(secret_error("failed to open secret file: ", errno));
  }
  proto::UniqueFd fd(::openat(dir_fd, temporary_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return tl::make_unexpected(secret_error("failed to open secret file: ", errno));
  // The umask may have taken bits away; 0600 is set whatever it was.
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
  if (::renameat(dir_fd, temporary_name.c_str(), dir_fd, final_name.c_str()) != 0) {
    return tl::make_unexpected(secret_error("failed to persist secret file: ", errno));
  }
  // Until the folder itself is on disk, a crash could bring back the old name's entry.
  if (::fsync(dir_fd) != 0) {
    return tl::make_unexpected(secret_error("failed to persist secret file: ", errno));
  }
  identity_log(kSecretStoreLogTarget, LogLevel::Info, "stored device secret key in file",
               {{"backend", std::string(kFileBackendLabel)}});
  return {};
}

tl::expected<std::optional<SecretBytes>, IdentityError> FileSecretStore::read(
    std::string_view name) {
  constexpr std::string_view kFailure = "failed to read secret file: ";
  bool missing = false;
  auto folder = open_secrets_folder(dir_, kFailure, false, &missing);
  if (!folder) {
    if (missing) return std::optional<SecretBytes>();
    return tl::make_unexpected(folder.error());
  }
  // Not through a link, and without blocking on a FIFO put in the file's place.
  proto::UniqueFd fd(::openat(folder->get(), path_for(name).filename().c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return std::optional<SecretBytes>();
    if (error == ELOOP) {
      return tl::make_unexpected(
          IdentityError::secret_store(fmt::format("{}it is a symbolic link", kFailure)));
    }
    return tl::make_unexpected(secret_error(kFailure, error));
  }
  struct stat metadata {};
  if (::fstat(fd.get(), &metadata) != 0) return tl::make_unexpected(secret_error(kFailure, errno));
  if (S_ISDIR(metadata.st_mode)) return tl::make_unexpected(secret_error(kFailure, EISDIR));
  if (!S_ISREG(metadata.st_mode)) {
    return tl::make_unexpected(
        IdentityError::secret_store(fmt::format("{}it is not a regular file", kFailure)));
  }
  // A key that another user owns or may write could have been chosen by them.
  if (metadata.st_uid != ::geteuid()) {
    return tl::make_unexpected(
        IdentityError::secret_store(fmt::format("{}{}", kFailure, owner_text(metadata))));
  }
  if ((metadata.st_mode & 022) != 0) {
    return tl::make_unexpected(IdentityError::secret_store(
        fmt::format("{}other users may write it (mode {})", kFailure, mode_text(metadata))));
  }
  // A key of ours that others may only read is still ours: it is read, and from now on
  // kept to its owner.
  if ((metadata.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return tl::make_unexpected(secret_error(kFailure, errno));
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
      return tl::make_unexpected(secret_error(kFailure, error));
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
