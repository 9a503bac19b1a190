// The texts of the send entries each file manager reads: the quoting of the program's
// path in each of them and the reading back of a command line, so a repair can tell
// which program an entry starts. Everything here is text in, text out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::gui::file_manager {

// The marker line that tells our script from a user's own.
inline constexpr std::string_view kScriptMarker = "# Send with Veltrino: written by Veltrino";
inline constexpr std::string_view kServiceMenuAction = "veltrinoSend";
inline constexpr std::string_view kThunarUniqueId = "veltrino-send";

// A text in single quotes for a POSIX shell ("'" becomes "'\''").
std::string shell_single_quoted(std::string_view text);

// One argument of a desktop entry's Exec line, in double quotes: '"', '`', '$' and '\'
// escaped with '\', '%' doubled. The value still needs `desktop_string_value`.
std::string desktop_exec_argument(std::string_view text);
// A value of type string in a desktop entry file: '\' doubled, line breaks, tabs and
// returns escaped, a leading blank written "\s".
std::string desktop_string_value(std::string_view text);
// An Exec value as written in the file back into its arguments (string escapes, then
// quoting; field codes stay as they are). None when the quoting is broken.
std::optional<std::vector<std::string>> desktop_exec_split(std::string_view value);

// The Nautilus script: `exec '<program>' --send "$@"`.
std::string nautilus_script_text(std::string_view program);
// The Dolphin service menu with one action named `label`.
std::string dolphin_service_menu_text(std::string_view program, std::string_view label);

}  // namespace orb::gui::file_manager
