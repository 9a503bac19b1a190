// The send entry of each file manager on disk: where it lives, what it says, and its
// install, removal and relabel. Every file is written to a temporary name beside it and
// renamed over, so a file manager never reads half an entry. The entry's label comes from
// the label file the install writes first and the removal keeps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "orb/gui/file_manager/fm_environment.h"
#include "orb/gui/file_manager/fm_records.h"

namespace orb::gui::file_manager {

inline constexpr std::string_view kModuleFileName = "libveltrino-fm.so";

std::filesystem::path label_file_path(const FmEnvironment& env);
std::filesystem::path nautilus_scripts_dir(const FmEnvironment& env);
std::filesystem::path dolphin_service_menu_path(const FmEnvironment& env);
std::filesystem::path thunar_actions_path(const FmEnvironment& env);
// Our module in Nautilus's extension folder, when that folder is known.
std::optional<std::filesystem::path> nautilus_module_path(const FmEnvironment& env);
bool nautilus_module_present(const FmEnvironment& env);

// A label that is safe as a file name and in markup: bytes that are no UTF-8 become
// U+FFFD, control characters go, "/" becomes "∕" (U+2215), leading dots go, and an empty
// result is `builtin`.
std::string safe_entry_label(std::string_view label, std::string_view builtin);

// The label file's text, when there is one.
std::optional<std::string> read_label_file(const FmEnvironment& env);
FmResult<void> write_label_file(const FmEnvironment& env, std::string_view label);

// What one user entry on disk says.
struct EntryOnDisk {
  std::filesystem::path file;
  std::string label;
  std::optional<std::filesystem::path> program;
  bool has_send = false;
  // The file manager takes the file as it is (Dolphin skips a user's menu without the
  // exec bit; a script without it does not run).
  bool mode_ok = true;
};

// The user entry of `kind`, none when there is none. Thunar's unreadable actions file is
// an error.
FmResult<std::optional<EntryOnDisk>> read_entry(const FmEnvironment& env, FileManagerKind kind);
// Present, starting a program that can run, with --send, in a form the file manager takes.
bool entry_works(const EntryOnDisk& entry);

FmResult<void> install_entry(const FmEnvironment& env, FileManagerKind kind, std::string_view label);
FmResult<void> remove_entry(const FmEnvironment& env, FileManagerKind kind);
// Renames or rewrites each installed user entry to `label`; true when anything changed.
FmResult<bool> relabel_entries(const FmEnvironment& env, std::string_view label);

// `content` into `path` through a temporary file beside it, with `mode`.
FmResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view content, unsigned mode);

}  // namespace orb::gui::file_manager
