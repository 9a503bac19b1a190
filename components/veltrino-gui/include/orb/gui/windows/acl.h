// The permission table of the shell's own and its plugins' commands ("plugin:window|close"),
// fixed at build time: 108 commands, each allowed for pages the program serves itself in
// windows whose label matches "main", "transfer-popup-*" or "tray-popover". The program's
// own commands are not in the table and are not checked. A refusal is an answer the page
// sees, never a fault of the program.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orb::gui::windows {

// The window-label patterns, in order; `*` matches any run of characters.
std::span<const std::string_view> acl_window_patterns();
// The allowed command strings.
std::span<const std::string_view> acl_commands();

bool window_label_matches(std::string_view pattern, std::string_view label);

// Whether a page in `window_label` (served locally or not) may invoke `command`, a
// string that begins with "plugin:".
bool acl_allows(std::string_view command, std::string_view window_label, bool local_origin);

// "Command {} not allowed by ACL" with the full command string.
std::string acl_refusal_text(std::string_view command);
// "Command {} not found" with the name: a program command's whole name, a plugin
// command's part after the "|".
std::string command_not_found_text(std::string_view name);

}  // namespace orb::gui::windows
