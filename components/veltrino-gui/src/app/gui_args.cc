/*
 * Reads the command line: what follows the first "--send" is a path, and relative paths are tied
 * to the sender's directory.
 */
#include "orb/gui/app/gui_args.h"

#include <algorithm>
#include <filesystem>

namespace orb::gui::app {

std::vector<std::string> send_paths_from_args(const std::vector<std::string>& args) {
  auto send = std::find(args.begin(), args.end(), "--send");
  if (send == args.end()) return {};
  return {send + 1, args.end()};
}

// {"prog", "--minimized", "--send", "a"} gives false, as there is a path to send; a "--minimized"
// after "--send" is itself a path.
bool started_minimized(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const bool no_paths = send_paths_from_args(args).empty();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--minimized") return no_paths;
    if (args[i] == "--send") return false;
  }
  return false;
}

std::vector<std::string> resolve_send_paths(std::vector<std::string> paths, const std::string& cwd) {
  if (cwd.empty()) return paths;
  for (std::string& path : paths) {
    if (!path.empty() && path.front() != '/') path = (std::filesystem::path(cwd) / path).string();
  }
  return paths;
}

}  // namespace orb::gui::app
