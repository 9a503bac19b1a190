// What the file-manager integration needs to know of the user's desktop: the folders its
// entries live in, the program an entry starts, the folders searched for programs, the
// desktop's name and where running processes are listed. Collected afresh before every
// operation; only a missing home folder or an unreadable own path makes it fail.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orb/gui/file_manager/fm_records.h"

namespace orb::gui::file_manager {

struct FmEnvironment {
  std::filesystem::path home;
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  // The program an entry starts: the updater's stable link when the program runs from
  // one of its versions, else the program's own resolved path.
  std::filesystem::path program;
  std::vector<std::filesystem::path> path_dirs;  // $PATH, in order
  std::string current_desktop;                   // $XDG_CURRENT_DESKTOP
  // The desktop file id of the program that opens folders ("org.gnome.Nautilus.desktop").
  std::string directory_handler;
  // Where Nautilus loads extensions from; none when that is unknown.
  std::optional<std::filesystem::path> extension_dir;
  std::filesystem::path proc = "/proc";
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// `<root>/current/veltrino` for a program in `<root>/versions/<version>/`, else `exe`.
std::filesystem::path stable_program_path(const std::filesystem::path& exe);

// The environment from `lookup` (the process environment by default), `exe` (the
// resolved /proc/self/exe by default) and `extension_dir` (pkg-config's answer for
// libnautilus-extension-4 by default).
FmResult<FmEnvironment> fm_environment_probe(const EnvLookup& lookup = {},
                                             std::optional<std::filesystem::path> exe = std::nullopt,
                                             std::optional<std::optional<std::filesystem::path>> extension_dir =
                                                 std::nullopt);

}  // namespace orb::gui::file_manager
