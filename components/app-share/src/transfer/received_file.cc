/*
 * Receives a file on disk in three steps: find its place, write a partial, then give it its final
 * name. receive_target_open walks from the save folder down to the file's own folder and keeps
 * that folder open; later calls name files relative to that descriptor. receive_open_partial locks
 * the partial and cuts it to the resume offset, PartialFile::write appends to it, and
 * receive_place_verified syncs it and renames it without replacing anything. Partial and final
 * name share one folder, so placing is a rename and not a copy. The content check belongs to the
 * caller and must come before receive_place_verified.
 */
#include "orb/share/transfer/received_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orb/log/log.h"
#include "orb/proto/io_error.h"
#include "orb/share/chunk/file_hash.h"
#include "orb/share/transfer/received_path.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

// Bounds the search for a free name: "a.txt", then "a (1).txt" up to "a (999).txt".
constexpr unsigned kMaxNumberedName = 999;
// Both the busy error's text and receive_partial_busy use this prefix, so the two cannot drift
// apart.
constexpr std::string_view kPartialBusyText = "another transfer is writing ";

ShareError io_failure(int errno_value) {
  return ShareError::io(proto::IoError::from_errno(errno_value));
}

ShareError link_refused(const fs::path& path) {
  return ShareError::invalid_path(
      fmt::format("{}: links inside the save folder are not followed", path.string()));
}

// Used after a failed open to tell a refused link from other failures. A name that cannot be
// examined counts as no link, and the caller then reports the open's own error.
bool is_link_at(int folder, const char* name) {
  struct stat metadata {};
  return ::fstatat(folder, name, &metadata, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(metadata.st_mode);
}

// Opens `name` below `folder` as a folder of its own, making it when missing.
tl::expected<proto::UniqueFd, ShareError> open_child_folder(int folder, const std::string& name,
                                                            const fs::path& path) {
  // EEXIST is no failure here, although the existing entry may be a file or a link; the open below
  // decides whether it is a real folder.
  if (::mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return tl::make_unexpected(io_failure(errno));
  }
  const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) {
    // Saved first, because is_link_at makes a system call of its own that may overwrite errno.
    const int error = errno;
    if (is_link_at(folder, name.c_str())) return tl::make_unexpected(link_refused(path));
    return tl::make_unexpected(io_failure(error));
  }
  return proto::UniqueFd(child);
}

// Opens a file of the target's folder without following a link; a link is refused.
tl::expected<proto::UniqueFd, ShareError> open_in_folder(const ReceiveTarget& target,
                                                         std::string_view name, int flags) {
  // The system call needs a terminated string, which a string_view does not promise.
  const std::string file_name(name);
  // O_NONBLOCK: a FIFO planted under the partial's name must not hang the receiver.
  const int file = ::openat(target.folder.get(), file_name.c_str(),
                            flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (file < 0) {
    const int error = errno;
    if (error == ELOOP || is_link_at(target.folder.get(), file_name.c_str())) {
      return tl::make_unexpected(link_refused(target.folder_path / file_name));
    }
    return tl::make_unexpected(io_failure(error));
  }
  // Owned from here on, so that the early returns below close the descriptor.
  proto::UniqueFd owned(file);
  struct stat metadata {};
  if (::fstat(file, &metadata) != 0) return tl::make_unexpected(io_failure(errno));
  // The open can succeed on a FIFO, a device or a folder; only the type read from the descriptor
  // itself settles what was opened.
  if (!S_ISREG(metadata.st_mode)) {
    return tl::make_unexpected(ShareError::invalid_path(
        fmt::format("{} is not a regular file", (target.folder_path / file_name).string())));
  }
  // O_NONBLOCK was only needed for the open. It is masked out of the current flags so that the
  // others stay as they are.
  const int status = ::fcntl(file, F_GETFL);
  if (status < 0 || ::fcntl(file, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return tl::make_unexpected(io_failure(errno));
  }
  return owned;
}

// Places the partial under `name` without replacing anything: 0 when placed, EEXIST when
// the name is taken, another errno on failure.
int place_once(const ReceiveTarget& target, const std::string& name, const DiskCalls& calls) {
  const int folder = target.folder.get();
  if (calls.renameat2(folder, target.partial_name.c_str(), folder, name.c_str(),
                      RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  // These three errors mean that the rename mode is unsupported. Everything else, EEXIST included,
  // goes back to the caller, which tries the next number on EEXIST and gives up on the rest.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // A file system without the no-replace rename: a hard link fails on a taken name just
  // the same, and the partial's own name is removed after.
  if (calls.linkat(folder, target.partial_name.c_str(), folder, name.c_str(), 0) != 0) {
    return errno;
  }
  // After the link the file has two names. A failure to remove the old one is only logged, because
  // the file already stands under its final name.
  if (calls.unlinkat(folder, target.partial_name.c_str(), 0) != 0) {
    log::warn(kCoreReceiveLogTarget, "placed a received file but could not remove its partial name",
              {{"path", target.partial_path().string()},
               {"error", proto::IoError::from_errno(errno).display()}});
  }
  return 0;
}

}  // namespace

// The same sender, size and key give the same name, which is how a later attempt finds the earlier
// partial. The newlines keep the fields apart: without them size 12 with key "3a" and size 1 with
// key "23a" would both read "123a". Of the hash, 32 hex digits go into the name.
std::string partial_file_name(const proto::Uuid& sender_device_id, std::uint64_t file_size,
                              std::string_view file_key) {
  const std::string identity =
      fmt::format("{}\n{}\n{}", proto::uuid_to_string(sender_device_id), file_size, file_key);
  const std::string hex = proto::blake3_hex(proto::blake3_hash(identity));
  return ".veltrino-" + hex.substr(0, 32) + ".part";
}

// Must stay in step with partial_file_name: 10 characters of prefix, 32 lowercase hex digits and 5
// of suffix, 47 in all. Uppercase digits do not match.
bool is_partial_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".veltrino-";
  constexpr std::string_view kSuffix = ".part";
  if (name.size() != kPrefix.size() + 32 + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(kPrefix.size() + 32) != kSuffix) {
    return false;
  }
  const std::string_view digits = name.substr(kPrefix.size(), 32);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The number goes before the last dot: "a.tar.gz" with 1 becomes "a.tar (1).gz". A leading dot
// starts no extension, so ".profile" becomes ".profile (1)". Zero leaves the name unchanged.
std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  return fmt::format("{} ({}){}", stem, n, extension);
}

// The table of real system calls. receive_place_verified takes such a table as a parameter, so its
// disk steps can be replaced; the static instance keeps the returned reference valid.
const DiskCalls& DiskCalls::system() {
  static const DiskCalls calls{
      [](int fd) { return ::fdatasync(fd); },
      [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
        return ::renameat2(from_dir, from, to_dir, to, flags);
      },
      [](int from_dir, const char* from, int to_dir, const char* to, int flags) {
        return ::linkat(from_dir, from, to_dir, to, flags);
      },
      [](int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); },
      [](int fd) { return ::fsync(fd); },
  };
  return calls;
}

tl::expected<ReceiveTarget, ShareError> receive_target_open(const fs::path& save_dir,
                                                            const proto::Uuid& sender_device_id,
                                                            std::uint64_t file_size,
                                                            std::string_view file_key) {
  // The save folder is the user's choice and may itself be a link; below it nothing is
  // followed.
  int save = ::open(save_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a missing folder is created; another failure, such as a denied permission, is reported as
  // it is.
  if (save < 0 && errno == ENOENT) {
    // A save folder that does not exist yet (a fresh Downloads folder) is made, with
    // its missing parents.
    std::error_code made;
    fs::create_directories(save_dir, made);
    if (made) return tl::make_unexpected(ShareError::io(proto::io_error_from_error_code(made)));
    save = ::open(save_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (save < 0) return tl::make_unexpected(io_failure(errno));
  // "unnamed" stays the final name when the key holds no usable segment.
  ReceiveTarget target{proto::UniqueFd(save), save_dir, "unnamed",
                       partial_file_name(sender_device_id, file_size, file_key)};
  // For "a/b/c.txt" the last segment becomes the final name, and the loop below descends through
  // "a" and "b".
  auto segments = received_path_segments(file_key);
  if (!segments.empty()) {
    target.final_name = std::move(segments.back());
    segments.pop_back();
  }
  for (const auto& segment : segments) {
    target.folder_path /= segment;
    // Each folder is opened relative to the descriptor of the one before, so exchanging an earlier
    // part of the path for a link cannot redirect the walk. folder_path grows alongside for
    // messages and for the path returned at the end.
    auto child = open_child_folder(target.folder.get(), segment, target.folder_path);
    if (!child) return tl::make_unexpected(std::move(child.error()));
    target.folder = std::move(*child);
  }
  return target;
}

// A single write may take only part of the bytes: if 4 of 10 are taken, the next round offers the
// remaining 6. After an error, some of the bytes may already be in the file.
tl::expected<void, ShareError> PartialFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(io_failure(errno));
    }
    // Without this check a write that takes nothing would repeat forever.
    if (written == 0) {
      return tl::make_unexpected(
          ShareError::io(proto::IoError::of_kind(proto::IoErrorKind::WriteZero)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// The offset must not exceed what the partial already holds, since ftruncate fills a shorter file
// up with zeros. Bytes past the offset are dropped and writing goes on from there.
tl::expected<PartialFile, ShareError> receive_open_partial(const ReceiveTarget& target,
                                                           std::uint64_t offset) {
  // Only a fresh start may create the partial. With an offset above zero a missing partial is an
  // error, as there is nothing to resume.
  const int flags = offset == 0 ? O_WRONLY | O_CREAT : O_WRONLY;
  auto file = open_in_folder(target, target.partial_name, flags);
  if (!file) return tl::make_unexpected(std::move(file.error()));
  // The lock is tried without waiting, so a second receive of the same file gets a busy error at
  // once. It lasts as long as the descriptor that PartialFile takes over.
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return tl::make_unexpected(ShareError::partial_busy(
          fmt::format("{}{}", kPartialBusyText, target.partial_path().string())));
    }
    return tl::make_unexpected(io_failure(errno));
  }
  // Only once the lock is held may the partial be cut: another receive may be writing it.
  if (::ftruncate(file->get(), static_cast<off_t>(offset)) != 0 ||
      ::lseek(file->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return tl::make_unexpected(io_failure(errno));
  }
  return PartialFile(std::move(*file), target.partial_path());
}

// The text prefix is what separates a busy partial from other invalid-path errors, such as a
// refused link.
bool receive_partial_busy(const ShareError& error) {
  return error.kind() == ShareError::Kind::InvalidPath &&
         error.text().starts_with(kPartialBusyText);
}

// Taking the partial by value keeps its descriptor open, and the lock with it, until placing has
// ended.
tl::expected<fs::path, ShareError> receive_place_verified(PartialFile partial,
                                                          const ReceiveTarget& target,
                                                          const DiskCalls& calls) {
  // The data must reach the disk before the name does; otherwise a power cut could leave the final
  // name on incomplete content.
  if (calls.fdatasync(partial.descriptor()) != 0) return tl::make_unexpected(io_failure(errno));
  std::optional<std::string> placed;
  // A peer's file named like a partial would later be taken for one and cut; it lands
  // under a numbered name instead.
  const unsigned first = is_partial_file_name(target.final_name) ? 1 : 0;
  for (unsigned n = first; n <= kMaxNumberedName && !placed; ++n) {
    const std::string name = numbered_file_name(target.final_name, n);
    // Trying the name and claiming it are one step, so a file that another program creates in
    // between is not overwritten.
    const int outcome = place_once(target, name, calls);
    if (outcome == 0) {
      placed = name;
    } else if (outcome != EEXIST) {
      return tl::make_unexpected(io_failure(outcome));
    }
  }
  if (!placed) {
    return tl::make_unexpected(ShareError::invalid_path(
        fmt::format("no free file name for {}", target.destination().string())));
  }
  // The rename is a change to the folder, so the folder needs a sync of its own to make the new
  // name durable.
  if (calls.fsync(target.folder.get()) != 0) return tl::make_unexpected(io_failure(errno));
  return target.folder_path / *placed;
}

// A partial that is already gone counts as removed; other failures are only logged, as the
// function returns nothing.
void receive_remove_partial(const ReceiveTarget& target) {
  if (::unlinkat(target.folder.get(), target.partial_name.c_str(), 0) != 0 && errno != ENOENT) {
    log::warn(kCoreReceiveLogTarget, "could not remove a partial file",
              {{"path", target.partial_path().string()},
               {"error", proto::IoError::from_errno(errno).display()}});
  }
}

tl::expected<std::uint64_t, proto::IoError> receive_hash_prefix(const ReceiveTarget& target,
                                                                std::string_view name,
                                                                std::uint64_t count,
                                                                proto::Blake3Hasher& hasher) {
  auto file = open_in_folder(target, name, O_RDONLY);
  // The result type carries only I/O errors, so a refused link or a non-regular file becomes
  // InvalidData with its text kept.
  if (!file) {
    const ShareError& error = file.error();
    return tl::make_unexpected(
        error.kind() == ShareError::Kind::Io
            ? error.io_error()
            : proto::IoError::with_text(proto::IoErrorKind::InvalidData, error.text()));
  }
  return hash_prefix_of_descriptor(file->get(), count, hasher);
}

// Gives no value for a missing name, a link, a non-regular file or a failed query; the caller
// cannot tell these apart.
std::optional<std::uint64_t> receive_file_size(const ReceiveTarget& target, std::string_view name) {
  const std::string file_name(name);
  struct stat metadata {};
  if (::fstatat(target.folder.get(), file_name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(metadata.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(metadata.st_size);
}

}  // namespace orb::share
