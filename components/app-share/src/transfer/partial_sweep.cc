/*
 * Walks a save folder and deletes partial files that `kept` does not name and that no running
 * receive has locked. The walk filters by file type, name and path, then passes each candidate to
 * the single-file removal, which opens it, tries its lock and unlinks it while still holding that
 * lock. A file that fails a step is left out of the count.
 */
#include "orb/share/transfer/partial_sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orb/log/log.h"
#include "orb/proto/io_error.h"
#include "orb/proto/unique_fd.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/transfer/received_file.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

// Kept paths and walked paths both pass through here, so two spellings of one file compare equal.
// If the path cannot be resolved, it is normalised as text alone.
fs::path comparable(const fs::path& path) {
  std::error_code ignored;
  auto canonical = fs::weakly_canonical(path, ignored);
  return ignored ? path.lexically_normal() : canonical;
}

}  // namespace

bool receive_remove_unheld_partial(const fs::path& path) {
  // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO before the type check below rejects it.
  proto::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return false;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // A running receive holds the lock for as long as it writes; holding it here keeps a
  // receive from taking the partial while it goes.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (::unlink(path.c_str()) != 0) {
    // ENOENT means the file has already gone, which deserves no warning but does not count as
    // removed here either.
    if (errno != ENOENT) {
      log::warn(kCoreReceiveLogTarget, "could not remove a partial file",
                {{"path", path.string()}, {"error", proto::IoError::from_errno(errno).display()}});
    }
    return false;
  }
  return true;
}

std::size_t receive_remove_orphan_partials(const fs::path& save_dir,
                                           const std::set<fs::path>& kept) {
  std::set<fs::path> named;
  for (const auto& path : kept) named.insert(comparable(path));
  std::size_t removed = 0;
  std::error_code failed;
  fs::recursive_directory_iterator walk(save_dir, fs::directory_options::skip_permission_denied,
                                        failed);
  if (failed) return 0;
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(failed)) {
    if (failed) break;
    const auto& entry = *walk;
    std::error_code status_failed;
    // is_regular_file() follows symlinks, so a link to a regular file has to be ruled out
    // separately.
    if (!entry.is_regular_file(status_failed) || entry.is_symlink(status_failed)) continue;
    if (!is_partial_file_name(entry.path().filename().string())) continue;
    if (named.contains(comparable(entry.path()))) continue;
    if (receive_remove_unheld_partial(entry.path())) {
      ++removed;
      log::debug(kCoreReceiveLogTarget, "removed a partial no transfer can resume",
                 {{"path", entry.path().string()}});
    }
  }
  return removed;
}

}  // namespace orb::share
