// The program's command line: `--send` and the paths after it, and `--minimized`, which
// counts only before any `--send` and only when there is nothing to send. Every other
// argument is ignored; comparison is exact.
#pragma once

#include <string>
#include <vector>

namespace orb::gui::app {

// The arguments after the first "--send" (the search starts at the program path).
std::vector<std::string> send_paths_from_args(const std::vector<std::string>& args);

// Whether the program starts with its main window hidden.
bool started_minimized(const std::vector<std::string>& args);

// Relative paths joined to the starter's working folder (a file manager's script passes
// base names); absolute paths and an empty folder leave the paths as they are.
std::vector<std::string> resolve_send_paths(std::vector<std::string> paths, const std::string& cwd);

}  // namespace orb::gui::app
