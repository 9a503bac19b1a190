/*
 * Installs an update as a folder of its own under `versions` and makes it current by swapping a
 * symlink. `install_update_files` unpacks the archive into a partial folder, renames that to the
 * version's name and only then has `switch_current` point `current` at it, so a failed unpack
 * leaves the link as it was. Contents are synced before the rename, so the final name isn't given
 * to data still waiting to be written. `remove_other_versions` is for afterwards and spares the
 * running folder, which is needed if the restart fails.
 */
#include "orb/gui/updater/update_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "orb/gui/updater/semver.h"
#include "orb/log/log.h"

namespace orb::gui::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "orb_desktop::updater";

struct ArchiveDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};

// Owns a file descriptor, so each early return closes it. It can't be copied, since two owners
// would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failed close.
  bool close() {
    // Cleared before the close, so the destructor doesn't close the number again, even after a
    // failure; another thread may have been given it by then.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string system_text(int error) { return std::strerror(error); }

// Opens the path just to sync it. For a folder this makes the names in it durable, which syncing
// the files alone doesn't do.
bool sync_path(const fs::path& path, int flags) {
  Descriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// The entry's path made relative and checked: no absolute path, no "..", no empty name;
// a leading "./" is dropped. None for the archive's own "./".
tl::expected<std::optional<fs::path>, std::string> entry_path(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::optional<fs::path>();
  // Tested after the "./" is dropped, so ".//etc" is refused too: it has become "/etc" by now.
  if (name.starts_with('/')) return tl::unexpected("an absolute path " + std::string(name));
  fs::path path;
  std::size_t start = 0;
  // Walks the parts between slashes: "lib/a.so" gives "lib" (0 to 3), then "a.so" (4 to 8), and
  // start 9 ends the loop. "a//b" stops at its empty part and "a/../b" at its "..".
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return tl::unexpected("the path " + std::string(name));
    path /= std::string(part);
    start = end + 1;
  }
  return std::optional<fs::path>(path);
}

}  // namespace

// Derives the layout from the executable's path alone: /opt/veltrino/versions/1.4.0/veltrino gives
// the root /opt/veltrino and the running folder /opt/veltrino/versions/1.4.0. A path that still
// goes through `current` is refused, because "current" is no version, so the caller has to pass
// the resolved path.
tl::expected<InstallLayout, std::string> install_layout_of(const fs::path& own_executable) {
  const fs::path folder = own_executable.parent_path();
  const auto refused = [&] {
    return tl::unexpected("this copy of Veltrino cannot update itself: " + folder.string() +
                          " is not in a versions folder");
  };
  if (folder.parent_path().filename() != "versions" || !semver_parse(folder.filename().string())) return refused();
  std::error_code error;
  if (!fs::is_directory(folder.parent_path(), error)) return refused();
  return InstallLayout{folder.parent_path().parent_path(), folder};
}

// Unpacks a zstd-compressed tar from memory into `into`, which must exist already. Missing parent
// folders aren't created, so the archive has to list a folder before its contents. After a failure
// the entries written so far remain, and the caller removes them.
tl::expected<void, std::string> unpack_update_archive(std::string_view bytes, const fs::path& into) {
  const auto fail = [](std::string reason) { return tl::unexpected("update archive: " + reason); };
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail("out of memory");
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "not a tar.zst archive");
  }
  // Parents come before their children here; the sync at the end relies on that order.
  std::vector<fs::path> folders{into};
  bool has_program = false;
  archive_entry* entry = nullptr;
  while (true) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) {
      const char* text = archive_error_string(reader.get());
      return fail(text ? text : "unreadable");
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) return fail("an entry without a name");
    auto relative = entry_path(name);
    if (!relative) return fail(relative.error());
    const auto type = archive_entry_filetype(entry);
    if (!*relative) {
      if (type == AE_IFDIR) continue;
      return fail("an entry without a name");
    }
    const fs::path target = into / **relative;
    // Tested ahead of the type, because a hard link entry can carry the type of a regular file.
    if (archive_entry_hardlink(entry) != nullptr) return fail(relative->value().string() + " is a hard link");
    if (type == AE_IFDIR) {
      // An existing name is let through because an archive may list a folder twice. The lstat
      // below then makes sure it is a real folder and not a file or a symlink.
      if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail("cannot make " + relative->value().string() + ": " + system_text(errno));
      }
      struct stat info {};
      if (::lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return fail(relative->value().string() + " is no folder");
      }
      ::chmod(target.c_str(), 0755);
      folders.push_back(target);
      continue;
    }
    if (type != AE_IFREG) return fail(relative->value().string() + " is neither a regular file nor a folder");
    // Any execute bit gives 0755, otherwise 0644: 0700 becomes 0755 and 0600 becomes 0644. Setuid
    // and similar bits are not taken over.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // O_EXCL and O_NOFOLLOW: an entry never replaces or follows something already there.
    Descriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) return fail("cannot create " + relative->value().string() + ": " + system_text(errno));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    off_t written = 0;
    while (true) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) {
        const char* text = archive_error_string(reader.get());
        return fail(text ? text : "unreadable");
      }
      // A sparse file's next block can start beyond the end of the last one; seeking there leaves
      // a hole that reads as zeros.
      if (offset != written && ::lseek(file.get(), offset, SEEK_SET) < 0) return fail(system_text(errno));
      const char* data = static_cast<const char*>(block);
      std::size_t left = size;
      while (left > 0) {
        // A write may take less than asked, so the loop goes on with the rest.
        const ssize_t done = ::write(file.get(), data, left);
        if (done < 0) {
          if (errno == EINTR) continue;
          return fail("cannot write " + relative->value().string() + ": " + system_text(errno));
        }
        data += done;
        left -= static_cast<std::size_t>(done);
      }
      written = offset + static_cast<off_t>(size);
    }
    // ftruncate sets the length to `written`, which matters when the last block is empty and only
    // moved the offset. fchmod undoes the umask applied at creation. The sync and the checked
    // close turn late write errors into a failed unpack.
    if (::ftruncate(file.get(), written) != 0 || ::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0 ||
        !file.close()) {
      return fail("cannot write " + relative->value().string() + ": " + system_text(errno));
    }
    // Only the top level counts: "bin/veltrino" doesn't satisfy this.
    if (**relative == "veltrino" && mode == 0755) has_program = true;
  }
  if (!has_program) return fail("no executable veltrino at its top");
  // Backwards, so a folder is synced before the one that contains it.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (!sync_path(*folder, O_RDONLY | O_DIRECTORY)) return fail("cannot sync " + folder->string());
  }
  return {};
}

// Builds the new link beside the old one and renames it over `current`. The rename replaces the
// name in one step, so there is no moment without a link. The target is relative, such as
// versions/1.4.0, and stays right if the root is moved.
tl::expected<void, std::string> switch_current(const InstallLayout& layout, const fs::path& folder) {
  const fs::path next = layout.root / "current.new";
  std::error_code error;
  // A link left by an interrupted switch would make symlink fail with EEXIST.
  fs::remove(next, error);
  const fs::path target = fs::path("versions") / folder.filename();
  if (::symlink(target.c_str(), next.c_str()) != 0) return tl::unexpected("cannot link current: " + system_text(errno));
  if (::rename(next.c_str(), (layout.root / "current").c_str()) != 0) {
    // Saved first, as the clean-up may overwrite errno.
    const int failure = errno;
    fs::remove(next, error);
    return tl::unexpected("cannot switch current: " + system_text(failure));
  }
  sync_path(layout.root, O_RDONLY | O_DIRECTORY);
  return {};
}

tl::expected<fs::path, std::string> install_update_files(const InstallLayout& layout, const std::string& version,
                                                         std::string_view archive) {
  const fs::path versions = layout.root / "versions";
  const fs::path final_folder = versions / version;
  // Checked before the disk is touched, since the version becomes a folder name and SemVer allows
  // no slash in it.
  if (!semver_parse(version)) return tl::unexpected("update archive: the version " + version + " is no version");
  // Going on would delete the running program's folder when an old copy of the version is cleared
  // below.
  if (final_folder == layout.running_folder) return tl::unexpected("version " + version + " is running already");
  // Placed inside `versions`, so the later rename stays on one file system.
  std::string pattern = (versions / ("." + version + ".partial-XXXXXX")).string();
  // mkdtemp fills in the Xs in place and creates the folder with mode 0700; the chmod below widens
  // that to 0755.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected("cannot make the folder for " + version + ": " + system_text(errno));
  }
  const fs::path partial = pattern;
  std::error_code error;
  ::chmod(partial.c_str(), 0755);
  if (auto unpacked = unpack_update_archive(archive, partial); !unpacked) {
    fs::remove_all(partial, error);
    return tl::unexpected(unpacked.error());
  }
  // A folder of this version from an earlier try that never ran gives way.
  fs::remove_all(final_folder, error);
  if (::rename(partial.c_str(), final_folder.c_str()) != 0) {
    const int failure = errno;
    fs::remove_all(partial, error);
    return tl::unexpected("cannot place " + version + ": " + system_text(failure));
  }
  sync_path(versions, O_RDONLY | O_DIRECTORY);
  if (auto switched = switch_current(layout, final_folder); !switched) return tl::unexpected(switched.error());
  return final_folder;
}

// Clears whatever else lies in `versions`, partial folders of interrupted installs included. Both
// exceptions are compared as path text, so `keep` must be spelled as `install_update_files`
// returned it. A folder that can't be removed is logged and the loop goes on.
void remove_other_versions(const InstallLayout& layout, const fs::path& keep) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(layout.root / "versions", error)) {
    if (entry.path() == keep || entry.path() == layout.running_folder) continue;
    fs::remove_all(entry.path(), error);
    if (error) log::warn(kLogTarget, "could not remove an old version", {{"error", error.message()}});
  }
}

}  // namespace orb::gui::updater
