// The expansion of a user's selection (files and folders) into the files to send. A
// selected path is followed when it is a link, but inside a selected folder nothing is: the
// walk judges every entry by its own type, so a link to a file, a folder elsewhere or a
// device never enters a batch. The first failure ends the expansion; nothing partial is
// returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/share/core/share_error.h"

namespace orb::share {

struct SelectedFile {
  std::filesystem::path path;
  // Where the receiver files it: "photos/2024/a.jpg" for a file inside a selected folder.
  std::string relative_name;
  std::uint64_t size = 0;

  bool operator==(const SelectedFile&) const = default;
};

// Selected files in order; each selected folder's regular files depth first in listing
// order. Fails with InvalidPath ("{path}: {reason}", "walking {folder}: {reason}", "{path}
// is neither a file nor a directory") or, when no regular file was found, Protocol "no
// files to send (the selection contained no regular files)".
tl::expected<std::vector<SelectedFile>, ShareError> expand_selection_to_files(
    std::span<const std::filesystem::path> selection);

}  // namespace orb::share
