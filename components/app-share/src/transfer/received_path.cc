/*
 * Turns a peer's "/"-separated relative path into plain name segments, and joins them below a save
 * folder. Segments that could leave the folder or cut a name short are dropped, not resolved. Both
 * functions work on text alone and do not touch the disk, so links are not their concern.
 */
#include "orb/share/transfer/received_path.h"

namespace orb::share {

// "a//../b/" gives "a" and "b": the ".." is left out and does not cancel "a". The result may be
// empty.
std::vector<std::string> received_path_segments(std::string_view relative_path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Ends because start moves past each separator; at the latest it becomes size + 1.
  while (start <= relative_path.size()) {
    std::size_t end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    const std::string_view segment = relative_path.substr(start, end - start);
    const bool plain = !segment.empty() && segment != "." && segment != ".." &&
                       segment.find('\0') == std::string_view::npos;
    if (plain) segments.emplace_back(segment);
    start = end + 1;
  }
  return segments;
}

std::filesystem::path join_received_path(const std::filesystem::path& save_dir,
                                         std::string_view relative_path) {
  std::filesystem::path joined = save_dir;
  const auto segments = received_path_segments(relative_path);
  if (segments.empty()) return joined / "unnamed";
  for (const auto& segment : segments)
    joined /= segment;
  return joined;
}

}  // namespace orb::share
