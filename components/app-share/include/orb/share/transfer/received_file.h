// Writing what a peer sends into the save folder, safely. The peer names the file, so:
//
// - the file lands only below the save folder: its key goes through
//   received_path_segments, and every folder below the save folder is made with mkdirat
//   and opened without following links ("{path}: links inside the save folder are not
//   followed"); the save folder itself may be a link, it is the user's choice;
// - data goes to a partial file ".veltrino-<32 hex digits>.part" beside the destination,
//   named from the sender, the size and the key, so a retry of the same file finds it
//   again and nothing that looks complete exists before the hash was checked;
// - the partial is locked while written ("another transfer is writing {path}");
// - placing never replaces anything: the verified partial is renamed without replacing
//   under the destination's name, else "stem (1).ext" ... "stem (999).ext" ("no free
//   file name for {path}"), after its data reached the disk, and the folder is synced
//   after the rename, so a completed transfer survives a power cut.
//
// File-system failures are Io of the system's error, so a read-only or denied save
// folder reports "transfer.save_dir_denied" and a full one "transfer.save_dir_full".
// Everything here blocks; callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/proto/blake3.h"
#include "orb/proto/unique_fd.h"
#include "orb/proto/uuid.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

// ".veltrino-" + the first 32 hex digits of BLAKE3("{sender}\n{size}\n{key}") + ".part".
std::string partial_file_name(const proto::Uuid& sender_device_id, std::uint64_t file_size,
                              std::string_view file_key);

// Whether `name` has the form of a partial's name; a received file of that name is placed
// under "... (1).part" so that no receive ever takes it for its partial.
bool is_partial_file_name(std::string_view name);

// "stem (n).ext", the extension taken from the last "." that is not the first character:
// ("a.txt", 1) -> "a (1).txt", ("a.tar.gz", 2) -> "a.tar (2).gz", (".bashrc", 1) ->
// ".bashrc (1)". n = 0 gives the name itself.
std::string numbered_file_name(std::string_view name, unsigned n);

// The system calls that decide whether a received file is durable and never replaces
// anything; the defaults are the real ones, tests record or fail them.
struct DiskCalls {
  std::function<int(int)> fdatasync;
  std::function<int(int, const char*, int, const char*, unsigned)> renameat2;
  std::function<int(int, const char*, int, const char*, int)> linkat;
  std::function<int(int, const char*, int)> unlinkat;
  std::function<int(int)> fsync;

  static const DiskCalls& system();
};

// Where one received file goes: its folder below the save folder, opened, and the names
// of the partial and of the destination in it.
struct ReceiveTarget {
  proto::UniqueFd folder;
  std::filesystem::path folder_path;
  std::string final_name;
  std::string partial_name;

  std::filesystem::path partial_path() const { return folder_path / partial_name; }
  std::filesystem::path destination() const { return folder_path / final_name; }
};

// Opens the save folder and, below it, the folders of `file_key` (creating the missing
// ones), never following a link below the save folder.
tl::expected<ReceiveTarget, ShareError> receive_target_open(const std::filesystem::path& save_dir,
                                                            const proto::Uuid& sender_device_id,
                                                            std::uint64_t file_size,
                                                            std::string_view file_key);

// The partial file being written, locked for as long as it is open.
class PartialFile {
 public:
  PartialFile(proto::UniqueFd file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  // Appends all of `bytes`.
  tl::expected<void, ShareError> write(std::span<const std::uint8_t> bytes);

  int descriptor() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  proto::UniqueFd file_;
  std::filesystem::path path_;
};

// Opens the target's partial for writing at `offset`: 0 creates it or cuts an earlier one
// to nothing; above 0 the partial must exist and is cut to exactly `offset` bytes, so
// bytes past the confirmed prefix are written again.
tl::expected<PartialFile, ShareError> receive_open_partial(const ReceiveTarget& target,
                                                           std::uint64_t offset);

// Whether the failure of receive_open_partial is another receive holding its lock.
bool receive_partial_busy(const ShareError& error);

// After the hash check: the partial's data to disk, the partial renamed to the first free
// name, the folder synced. Gives the placed path, which the history row and any later
// move name. The partial is unlocked and closed in every case.
tl::expected<std::filesystem::path, ShareError> receive_place_verified(
    PartialFile partial, const ReceiveTarget& target, const DiskCalls& calls = DiskCalls::system());

// Removes the target's partial (cancel, hash mismatch); a missing one is no failure.
void receive_remove_partial(const ReceiveTarget& target);

// The first `count` bytes of `name` in the target's folder (opened without following a
// link) into `hasher`: how many were fed, fewer when the file is shorter.
tl::expected<std::uint64_t, proto::IoError> receive_hash_prefix(const ReceiveTarget& target,
                                                                std::string_view name,
                                                                std::uint64_t count,
                                                                proto::Blake3Hasher& hasher);

// The size of `name` in the target's folder, not following a link; none when it is missing
// or not a regular file.
std::optional<std::uint64_t> receive_file_size(const ReceiveTarget& target, std::string_view name);

}  // namespace orb::share
