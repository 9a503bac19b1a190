// The texts of the send entries each file manager reads: the quoting of the program's
// path in each of them and the reading back of a command line, so a repair can tell
// which program an entry starts. Everything here is text in, text out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orb/gui/windows/desktop_entry.h"

namespace orb::gui::file_manager {

using windows::desktop_exec_argument;
using windows::desktop_exec_split;
using windows::desktop_string_value;

// The marker line that tells our script from a user's own.
inline constexpr std::string_view kScriptMarker = "# Send with Veltrino: written by Veltrino";
inline constexpr std::string_view kServiceMenuAction = "veltrinoSend";
inline constexpr std::string_view kThunarUniqueId = "veltrino-send";

// A text in single quotes for a POSIX shell ("'" becomes "'\''").
std::string shell_single_quoted(std::string_view text);

// The Nautilus script: `exec '<program>' --send "$@"`.
std::string nautilus_script_text(std::string_view program);
// The Dolphin service menu with one action named `label`.
std::string dolphin_service_menu_text(std::string_view program, std::string_view label);

}  // namespace orb::gui::file_manager
