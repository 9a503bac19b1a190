/*
 * Decides whether file bytes held in memory still match the file on disk, by comparing device,
 * inode, size and both timestamps instead of reading the content again.
 */
#include "orb/share/chunk/file_snapshot.h"

#include <algorithm>

namespace orb::share {
namespace {

std::int64_t timespec_ns(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity file_identity_of(const struct stat& metadata) {
  return FileIdentity{static_cast<std::uint64_t>(metadata.st_dev),
                      static_cast<std::uint64_t>(metadata.st_ino),
                      static_cast<std::uint64_t>(metadata.st_size), timespec_ns(metadata.st_mtim),
                      timespec_ns(metadata.st_ctim)};
}

std::optional<FileIdentity> file_identity_at(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::nullopt;
  return file_identity_of(metadata);
}

// File timestamps can be coarse, so a write just after a read may leave the same time behind. If
// the settling time were 2 s, a read at 10 s would accept a last change at 8 s but not at 9 s.
bool file_settled_before(const FileIdentity& identity,
                         std::chrono::system_clock::time_point read_at) {
  const std::int64_t read_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(read_at.time_since_epoch()).count();
  const std::int64_t settled_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kSnapshotSettledFor).count();
  // The modification time can be set back by a program, which itself advances the change time, so
  // the later one counts.
  const std::int64_t last_change = std::max(identity.modified_ns, identity.changed_ns);
  return last_change <= read_ns - settled_ns;
}

bool file_snapshot_current(const FileSnapshot& snapshot, const std::filesystem::path& path) {
  const auto now = file_identity_at(path);
  // A failed stat counts as not current, and so does a snapshot holding fewer or more bytes than
  // the recorded size.
  return now && *now == snapshot.identity && snapshot.bytes.size() == snapshot.identity.size;
}

}  // namespace orb::share
