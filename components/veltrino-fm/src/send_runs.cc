/*
 * Splits paths into size-limited argument vectors and finds the program beside the resolved module
 * file.
 */
#include "orb/fm/send_runs.h"

#include <unistd.h>

namespace orb::fm {

std::vector<std::vector<std::string>> send_argument_runs(const std::string& program,
                                                         const std::vector<std::string>& paths, std::size_t limit) {
  std::vector<std::vector<std::string>> runs;
  const std::size_t prefix = program.size() + 1 + std::string_view("--send").size() + 1;
  std::size_t size = prefix;
  for (const std::string& path : paths) {
    const std::size_t piece = path.size() + 1;
    // More than two entries means the run already holds a path, so an oversized path still gets a
    // run. With program "v" and limit 20 the prefix is 9; one 5-byte path makes 15, a second would
    // make 21 and opens a new run.
    if (runs.empty() || (runs.back().size() > 2 && size + piece > limit)) {
      runs.push_back({program, "--send"});
      size = prefix;
    }
    runs.back().push_back(path);
    size += piece;
  }
  return runs;
}

std::optional<std::filesystem::path> sibling_program(const std::filesystem::path& module_file) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(module_file, error);
  if (error) return std::nullopt;
  const std::filesystem::path program = real.parent_path() / "veltrino";
  if (access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

}  // namespace orb::fm
