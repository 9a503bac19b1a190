/*
 * Decides whether a window may call a command. `acl_allows` needs three things together: a local
 * origin, a command from the fixed list and a window label that fits a pattern; whatever lacks one
 * of them is refused. The list holds for the matching windows alike, with no smaller set for one
 * of them. The text functions only build messages and take no part in the decision.
 */
#include "orb/gui/windows/acl.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace orb::gui::windows {
namespace {

// A star stands for any run of characters, an empty one included: "transfer-popup-*" admits
// "transfer-popup-7" and also "transfer-popup-". Patterns without a star match only the exact
// label.
constexpr std::array<std::string_view, 3> kWindowPatterns = {"main", "transfer-popup-*",
                                                             "tray-popover"};

// Names are compared whole and with their case; a star would have no special meaning here. The
// size must change with the list: too many entries don't compile, and too few leave empty names at
// the end, which an empty command would match.
constexpr std::array<std::string_view, 108> kCommands = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|version",
    "plugin:app|shell_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
    "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|set_webview_focus",
    // window: queries
    "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|title",
    // window: operations
    "plugin:window|close", "plugin:window|create", "plugin:window|hide", "plugin:window|maximize",
    "plugin:window|minimize", "plugin:window|set_always_on_top", "plugin:window|set_focus",
    "plugin:window|set_position", "plugin:window|set_size", "plugin:window|show",
    "plugin:window|start_dragging", "plugin:window|unmaximize", "plugin:window|unminimize",
    // plugins
    "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
    "plugin:dialog|open", "plugin:dialog|save", "plugin:shell|open",
};

}  // namespace

// Both spans view constant arrays with static lifetime, so callers may keep them.
std::span<const std::string_view> acl_window_patterns() { return kWindowPatterns; }
std::span<const std::string_view> acl_commands() { return kCommands; }

bool window_label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last star: linear enough for labels.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  // With "a*bc" against "abbc", "a" matches, the star first takes nothing and "b" matches. Then
  // "c" meets the second "b", so the star takes one character and "bc" is tried again from index
  // 2, which fits to the end.
  while (l < label.size()) {
    // Tested before the plain comparison, so a star in the pattern stays a wildcard even where the
    // label has a star.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries what follows it. Earlier stars
      // needn't be retried: whatever they could give up, the last one can take as well.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up, so the pattern must be too, apart from stars at its end: "main" against
  // "mai" stops at 3 of 4 and fails.
  return p == pattern.size();
}

// For a local origin, "plugin:path|join" is allowed from "transfer-popup-3" and refused from
// "settings", whose label fits no pattern. A new kind of window therefore needs a pattern before
// its calls get through.
bool acl_allows(std::string_view command, std::string_view window_label, bool local_origin) {
  // Comes first, so a page from elsewhere is refused whatever its window label or command.
  if (!local_origin) return false;
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
  return std::any_of(kWindowPatterns.begin(), kWindowPatterns.end(),
                     [&](std::string_view pattern) { return window_label_matches(pattern, window_label); });
}

std::string acl_refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace orb::gui::windows
