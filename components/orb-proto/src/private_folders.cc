#include "orb/proto/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orb::proto {
namespace {

bool is_folder(const std::filesystem::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

}  // namespace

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

int create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  // The umask can only take bits away from 0600, but say so rather than rely on it.
  const int changed = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  return changed;
}

}  // namespace orb::proto
