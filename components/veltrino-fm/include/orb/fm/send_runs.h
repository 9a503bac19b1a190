// Starting the desktop program with the selected paths: `veltrino --send <paths>`, split
// into several processes when one would carry more than 128 KiB of arguments, in the
// selection's order, and the program found beside the module's own file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orb::fm {

inline constexpr std::size_t kArgumentBytes = 128 * 1024;
inline constexpr std::string_view kStderrPrefix = "[Veltrino file-manager entry] ";

// The argument vectors {program, "--send", paths…} of consecutive runs of `paths`. Each
// counts its strings with their terminating NULs against `limit`; a run's first path is
// taken whatever its size. No paths give no run.
std::vector<std::vector<std::string>> send_argument_runs(const std::string& program,
                                                         const std::vector<std::string>& paths,
                                                         std::size_t limit = kArgumentBytes);

// "veltrino" in the folder of `module_file` once links are resolved, when it is there.
std::optional<std::filesystem::path> sibling_program(const std::filesystem::path& module_file);

}  // namespace orb::fm
