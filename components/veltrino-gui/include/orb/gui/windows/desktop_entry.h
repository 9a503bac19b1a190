// The quoting of desktop entry files, which the login entry and the file managers' menus
// are: an Exec argument in double quotes with its escapes, the string escapes of the file
// on top, and the reading of an Exec value back into its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::gui::windows {

// One argument of a desktop entry's Exec line, in double quotes: '"', '`', '$' and '\'
// escaped with '\', '%' doubled. The value still needs `desktop_string_value`.
std::string desktop_exec_argument(std::string_view text);
// A value of type string in a desktop entry file: '\' doubled, line breaks, tabs and
// returns escaped, a leading blank written "\s".
std::string desktop_string_value(std::string_view text);
// An Exec value as written in the file back into its arguments (string escapes, then
// quoting; field codes stay as they are). None when the quoting is broken.
std::optional<std::vector<std::string>> desktop_exec_split(std::string_view value);

}  // namespace orb::gui::windows
