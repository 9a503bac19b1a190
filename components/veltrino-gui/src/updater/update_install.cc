/*
 * Installs the downloaded update and restarts into it. `install_update` copies the ready release,
 * claims the `installing` flag, stops the service and runs the installer. The installer built by
 * `versioned_folder_installer` places the files, switches `current` and executes the new program;
 * a successful exec doesn't return, so what follows it deals with failure. `tray_install_task`
 * runs the same path for the tray and turns the "busy" error into an event.
 */
#include "orb/gui/updater/update_install.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "orb/log/log.h"

namespace orb::gui::updater {

tl::expected<void, std::string> install_update(const UpdaterRegistry& registry, const UpdateInstaller& installer) {
  const auto updater = registry.find();
  if (!updater) return tl::unexpected(std::string("updater not set up"));
  // Filled under the lock and used after it, so the slot isn't held while the service stops and
  // files are written.
  ReadyUpdate ready;
  {
    auto slot = updater->ready.lock();
    if (!slot) return tl::unexpected(std::string(kLockPoisonedText));
    if (!**slot) return tl::unexpected(std::string("no update is ready"));
    ready = ***slot;  // the bytes are shared, not copied
  }
  const std::string& version = ready.update.version;
  // Asked before the flags are raised, so this return has nothing to lower. `tray_install_task`
  // compares the text "busy" exactly.
  if (updater->hooks.busy_check()) {
    log::info(kLogTarget, "update held: the app is busy", {{"version", version}});
    return tl::unexpected(std::string("busy"));
  }
  // exchange returns the old value, so of two simultaneous callers one gets false and goes on. The
  // other leaves without touching flags it doesn't own.
  if (updater->installing.exchange(true)) return tl::unexpected(std::string("an update is already being installed"));
  UPDATE_INSTALLING.store(true);
  // After any failure, a throw included: or the keeper would never start the service
  // again and no later install could begin.
  const auto lower_flags = [&] {
    updater->installing.store(false);
    UPDATE_INSTALLING.store(false);
  };
  const auto failed = [&](std::string error) -> tl::expected<void, std::string> {
    lower_flags();
    log::warn(kLogTarget, "update install failed", {{"version", version}, {"error", error}});
    return tl::unexpected(std::move(error));
  };
  try {
    if (auto stopped = updater->hooks.stop_service(); !stopped) return failed(stopped.error());
    log::info(kLogTarget, "installing update", {{"version", version}});
    if (auto installed = installer(ready); !installed) return failed(installed.error());
  } catch (...) {
    // The caller reports the throw.
    lower_flags();
    throw;
  }
  // After success both flags stay raised, so a further install in this process is refused.
  return {};
}

std::string update_task_failed(std::string_view reason) { return "update task failed: " + std::string(reason); }

void tray_install_task(const UpdaterRegistry& registry, const UpdateInstaller& installer,
                       const std::function<void(std::string_view name)>& emit_null) {
  tl::expected<void, std::string> outcome;
  try {
    outcome = install_update(registry, installer);
  } catch (const std::exception& failure) {
    // Nobody waits for this task: a throw is logged like any other failure.
    outcome = tl::unexpected(update_task_failed(failure.what()));
  }
  if (outcome) return;
  if (outcome.error() == "busy") {
    emit_null("update-busy");
    return;
  }
  log::warn(kLogTarget, "update install failed", {{"error", outcome.error()}});
}

// Drops the first "--send" and what follows it: {"veltrino", "--send", "a.txt"} becomes
// {"veltrino"}, so the restarted program isn't told to send again.
std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments) {
  const auto send = std::find(arguments.begin(), arguments.end(), "--send");
  return {arguments.begin(), send};
}

std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& each : arguments) argv.push_back(const_cast<char*>(each.c_str()));
  argv.push_back(nullptr);
  // Marks descriptors from 3 up to close on exec, so the new program inherits just the standard
  // three. They aren't closed here and still work if execv fails.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) return std::strerror(errno);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

UpdateInstaller versioned_folder_installer(RestartPlan plan) {
  return [plan = std::move(plan)](const ReadyUpdate& ready) -> tl::expected<void, std::string> {
    auto layout = install_layout_of(plan.own_executable);
    if (!layout) return tl::unexpected(layout.error());
    auto folder = install_update_files(*layout, ready.update.version, *ready.bytes);
    if (!folder) return tl::unexpected(folder.error());
    remove_other_versions(*layout, *folder);
    // Has to come before the exec, since nothing here runs after a successful one.
    if (plan.release_names) plan.release_names();
    // Returns only if the restart failed. `current` is then pointed back at the running folder, so
    // the next start through it gets the version that is running now.
    const std::string reason = plan.exec(layout->root / "current" / "veltrino", plan.arguments);
    (void)switch_current(*layout, layout->running_folder);
    return tl::unexpected("could not restart into " + ready.update.version + ": " + reason);
  };
}

}  // namespace orb::gui::updater
