// The start's repair of the user entries: a script that the system's module has made
// needless goes, and an entry that starts another program, lost --send or lost its exec
// bit is written again for this program. A repair never adds an entry that is not there.
#pragma once

#include <string_view>

#include "orb/gui/file_manager/fm_environment.h"
#include "orb/gui/file_manager/fm_records.h"

namespace orb::gui::file_manager {

inline constexpr std::string_view kRepairLogTarget = "veltrino::fm_integration::linux";

// Whether two program paths name the same program: exactly, after trailing "/" go.
bool fm_paths_equal(std::string_view a, std::string_view b);

// Repairs each entry with the first repair that applies; logs each one it makes. The
// label kept is the label file's, else the entry's own, else `fallback_label`.
FmResult<void> fm_repair_entries(const FmEnvironment& env, std::string_view fallback_label);

}  // namespace orb::gui::file_manager
