// The whole content of a small file as read at one moment, with what identified the file
// then, so that a later step can use the bytes instead of opening and reading the file
// again. The bytes stand for the file only while its path still names the same file with
// the same size and change times; anything else (the file replaced, written, or gone) means
// "read it again". A file changed shortly before it was read is never snapshotted: a write
// within the same timestamp tick as the read would leave the times as they were.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace orb::share {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct FileSnapshot {
  FileIdentity identity;
  std::vector<std::uint8_t> bytes;
};

// How long a file must have stood unchanged before its read for the bytes to be kept.
inline constexpr std::chrono::milliseconds kSnapshotSettledFor{1000};

FileIdentity file_identity_of(const struct stat& metadata);

// The identity the path names now, with a blocking stat; none when it cannot be read.
std::optional<FileIdentity> file_identity_at(const std::filesystem::path& path);

// Whether a file with `identity`, read at `read_at` (wall clock), had been unchanged for
// kSnapshotSettledFor by then.
bool file_settled_before(const FileIdentity& identity, std::chrono::system_clock::time_point read_at);

// Whether the snapshot still stands for the file at `path` (a blocking stat).
bool file_snapshot_current(const FileSnapshot& snapshot, const std::filesystem::path& path);

}  // namespace orb::share
