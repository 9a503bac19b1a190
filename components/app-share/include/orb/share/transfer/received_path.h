// Where a received file goes: the relative path a peer names is split at "/" and only the
// plain segments are kept, so whatever the peer writes ("../x", "/etc/passwd", "a/./b")
// the result stays below the save folder. "\" is an ordinary character here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orb::share {

// The segments of `relative_path` that name one folder or file each: "", ".", ".." and
// segments holding a NUL are dropped. Empty when nothing is left.
std::vector<std::string> received_path_segments(std::string_view relative_path);

// `save_dir` joined with the kept segments, or `save_dir`/"unnamed" when none is left.
std::filesystem::path join_received_path(const std::filesystem::path& save_dir,
                                         std::string_view relative_path);

}  // namespace orb::share
