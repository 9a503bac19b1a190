/*
 * Looks for a newer release at intervals on a thread of its own and gets it ready to install. A
 * cycle asks a checker for a release, downloads it, stores it with its bytes in the updater's
 * `ready` slot, then emits an event and updates the tray item. The slot is locked just to compare
 * or to store, not during the transfer, so other users of the slot don't wait for a download. A
 * failed cycle is logged and the next one follows after the interval.
 */
#include "orb/gui/updater/update_check.h"

#include "orb/gui/updater/update_tray_item.h"
#include "orb/log/log.h"

namespace orb::gui::updater {

tl::expected<void, UpdaterError> update_check_cycle(const UpdaterRegistry& registry, const UpdateCheckHost& host) {
  const auto updater = registry.find();
  if (!updater) return {};
  auto checker = host.make_checker();
  if (!checker) return tl::unexpected(UpdaterError::plugin(checker.error()));
  auto found = checker->check(kRunningVersion);
  if (!found) return tl::unexpected(UpdaterError::plugin(found.error()));
  if (!*found) {
    log::debug(kLogTarget, "no update available");
    return {};
  }
  UpdateRelease release = std::move(**found);
  {
    auto ready = updater->ready.lock();
    if (!ready) return tl::unexpected(UpdaterError::lock_poisoned());
    // A release that is already held isn't downloaded again; a different version goes on and
    // replaces it.
    if (**ready && (**ready)->update.version == release.version) return {};
  }
  log::info(kLogTarget, "downloading update",
            {{"current", release.current_version}, {"available", release.version}});
  auto bytes = checker->download(release);
  if (!bytes) return tl::unexpected(UpdaterError::plugin(bytes.error()));
  // Copied because `release` is moved into the slot below, while the log, the event and the tray
  // item still need the version.
  const std::string version = release.version;
  {
    auto ready = updater->ready.lock();
    if (!ready) return tl::unexpected(UpdaterError::lock_poisoned());
    **ready = ReadyUpdate{std::move(release), std::move(*bytes)};
  }
  log::info(kLogTarget, "update ready", {{"version", version}});
  host.emit("update-ready", nlohmann::json{{"version", version}});
  set_update_tray_item(*updater, version);
  return {};
}

UpdateCheckTask::UpdateCheckTask(const UpdaterRegistry& registry, UpdateCheckHost host, UpdateCheckTiming timing)
    : registry_(registry), host_(std::move(host)), timing_(timing), thread_([this] { run(); }) {}

// The flag is set under the mutex, so the thread can't miss it between testing it and falling
// asleep. The join waits for a running cycle to end, a download included.
UpdateCheckTask::~UpdateCheckTask() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void UpdateCheckTask::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, timing_.first_wait, [this] { return stopping_; })) return;
  while (true) {
    // Unlocked during the cycle so the destructor can set `stopping_` meanwhile; the next wait
    // tests the flag before sleeping and returns at once.
    lock.unlock();
    if (auto cycle = update_check_cycle(registry_, host_); !cycle) {
      log::warn(kLogTarget, "update check failed", {{"error", cycle.error().display()}});
    }
    lock.lock();
    if (wake_.wait_for(lock, timing_.interval, [this] { return stopping_; })) return;
  }
}

std::unique_ptr<UpdateCheckTask> start_update_checks(const UpdaterRegistry& registry, UpdateCheckHost host,
                                                     UpdateCheckTiming timing, bool enabled) {
  if (!enabled) {
    log::info(kLogTarget, "update checks off (development build; ORBAPPS_UPDATER=on enables them)");
    return nullptr;
  }
  return std::make_unique<UpdateCheckTask>(registry, std::move(host), timing);
}

}  // namespace orb::gui::updater
