// Installing the ready update on request, from the page (update_install) or the tray
// item. A transfer or a waiting offer holds the install ("busy"), and a held install
// changes nothing. Otherwise one install wins the `installing` flag, the service is
// stopped, the release is put in place and the program restarts into it. Blocking: it
// runs on a worker that may wait seconds, never on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/gui/updater/app_updater.h"
#include "orb/gui/updater/update_files.h"

namespace orb::gui::updater {

// Puts a verified release in place and restarts into it; returns only on failure.
using UpdateInstaller = std::function<tl::expected<void, std::string>(const ReadyUpdate& ready)>;

// Success only when the installer returned it (the real one never does).
tl::expected<void, std::string> install_update(const UpdaterRegistry& registry, const UpdateInstaller& installer);

// What an install that threw reports: "update task failed: {reason}".
std::string update_task_failed(std::string_view reason);

// The tray's way in: "busy" becomes the event "update-busy" (null), any other failure
// (a throw included) a warning.
void tray_install_task(const UpdaterRegistry& registry, const UpdateInstaller& installer,
                       const std::function<void(std::string_view name)>& emit_null);

// What the real installer needs of the running program.
struct RestartPlan {
  std::filesystem::path own_executable;  // /proc/self/exe
  // This start's arguments before any "--send" (the program's path first).
  std::vector<std::string> arguments;
  // Gives up the bus names (application and tray item) before the new image runs.
  std::function<void()> release_names;
  // Replaces the process image; returns only with the reason it could not.
  std::function<std::string(const std::filesystem::path& program, const std::vector<std::string>& arguments)> exec;
};

// The installer: layout check, unpack, switch, old versions removed, restart through
// `plan`; a failed restart points current back: "could not restart into {v}: {reason}".
UpdateInstaller versioned_folder_installer(RestartPlan plan);

// execv after every descriptor from 3 on is marked close-on-exec (an X connection that
// survived would keep the old windows).
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// `arguments` up to (not including) the first "--send".
std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments);

}  // namespace orb::gui::updater
