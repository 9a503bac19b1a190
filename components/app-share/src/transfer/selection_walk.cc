/*
 * Expands the paths a user selected into a flat list of regular files, each with its disk path,
 * the relative name to send and its size. A selected file goes in directly, while a folder is
 * walked recursively by walk_folder, which appends to the same list. The first error ends the
 * whole expansion, so the caller gets either the full list or none.
 */
#include "orb/share/transfer/selection_walk.h"

#include <fmt/format.h>

#include <system_error>

#include "orb/proto/io_error.h"
#include "orb/proto/utf8.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

// The fallback covers paths without a usable last name, such as "/" or "..". Bytes that are not
// valid UTF-8 are replaced, so the result is for sending and may not name the file on disk.
std::string lossy_last(const fs::path& path, std::string_view fallback) {
  const std::string last = path.filename().native();
  if (last.empty() || last == "." || last == "..") return std::string(fallback);
  return proto::utf8_lossy(last);
}

std::string error_text(const std::error_code& code) {
  return proto::io_error_from_error_code(code).display();
}

tl::unexpected<ShareError> invalid(std::string text) {
  return tl::make_unexpected(ShareError::invalid_path(std::move(text)));
}

// On failure, out may already hold some of the folder's files; the caller then discards the list.
tl::expected<void, ShareError> walk_folder(const fs::path& root, std::vector<SelectedFile>& out) {
  // A path named with a trailing "/" has an empty filename; its parent names the folder.
  const fs::path named = root.has_filename() ? root : root.parent_path();
  const std::string root_name = lossy_last(named, "folder");
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
  if (error) return invalid(fmt::format("walking {}: {}", root.string(), error_text(error)));
  // A failed increment leaves its error set, and the check after the loop reports it whether the
  // loop ended by the break or by reaching the end.
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *walk;
    // symlink_status: the entry's own type, never its target's; the iterator does not
    // descend into links to folders either.
    const fs::file_status status = entry.symlink_status(error);
    if (error) return invalid(fmt::format("{}: {}", entry.path().string(), error_text(error)));
    // Folders, links and special files add no entry of their own, so an empty folder leaves no
    // trace in the list.
    if (!fs::is_regular_file(status)) continue;
    const std::uintmax_t size = entry.file_size(error);
    if (error) return invalid(fmt::format("{}: {}", entry.path().string(), error_text(error)));
    // The sent name starts with the folder's own name: for root "/data/pics", the file
    // "/data/pics/a/b.jpg" becomes "pics/a/b.jpg". The parts are joined with "/" one at a time so
    // that each is made valid UTF-8.
    std::string relative = root_name;
    for (const auto& component : entry.path().lexically_relative(root)) {
      relative += '/';
      relative += proto::utf8_lossy(component.native());
    }
    out.push_back(SelectedFile{entry.path(), std::move(relative), size});
  }
  if (error) return invalid(fmt::format("walking {}: {}", root.string(), error_text(error)));
  return {};
}

}  // namespace

tl::expected<std::vector<SelectedFile>, ShareError> expand_selection_to_files(
    std::span<const fs::path> selection) {
  std::vector<SelectedFile> files;
  for (const auto& path : selection) {
    std::error_code error;
    // Unlike the walk, this follows links: a link that the user selected directly stands for its
    // target.
    const fs::file_status status = fs::status(path, error);
    if (error) return invalid(fmt::format("{}: {}", path.string(), error_text(error)));
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = fs::file_size(path, error);
      if (error) return invalid(fmt::format("{}: {}", path.string(), error_text(error)));
      files.push_back(SelectedFile{path, lossy_last(path, "unnamed"), size});
    } else if (fs::is_directory(status)) {
      if (auto walked = walk_folder(path, files); !walked) {
        return tl::make_unexpected(std::move(walked.error()));
      }
    } else {
      return invalid(fmt::format("{} is neither a file nor a directory", path.string()));
    }
  }
  // Reached for an empty selection as well as for folders that hold no regular files.
  if (files.empty()) {
    return tl::make_unexpected(
        ShareError::protocol("no files to send (the selection contained no regular files)"));
  }
  return files;
}

}  // namespace orb::share
