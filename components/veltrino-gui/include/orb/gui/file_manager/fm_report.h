// The report of the send entries on this desktop: Nautilus, Dolphin and Thunar, each
// when it is installed (on PATH) or holds our entry, which of them is the desktop's own,
// and whether the user runs it right now.
#pragma once

#include <optional>

#include "orb/gui/file_manager/fm_environment.h"
#include "orb/gui/file_manager/fm_records.h"

namespace orb::gui::file_manager {

// The desktop's file manager: by $XDG_CURRENT_DESKTOP, else by the folder handler.
std::optional<FileManagerKind> desktop_file_manager(const FmEnvironment& env);

// Whether a process of this user with the file manager's command name runs.
bool file_manager_running(const FmEnvironment& env, FileManagerKind kind);

FmResult<FileManagerReport> fm_linux_status(const FmEnvironment& env);

}  // namespace orb::gui::file_manager
