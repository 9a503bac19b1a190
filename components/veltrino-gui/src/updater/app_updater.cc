#include "orb/gui/updater/app_updater.h"

namespace orb::gui::updater {

std::atomic<bool> UPDATE_INSTALLING{false};

bool gui_global_flag_load() { return UPDATE_INSTALLING.load(); }

void register_app_updater(UpdaterRegistry& registry, UpdaterHooks hooks) {
  std::lock_guard<std::mutex> lock(registry.mutex_);
  if (registry.updater_) return;
  registry.updater_ = std::make_shared<AppUpdater>(std::move(hooks));
}

bool updater_enabled(bool fallback, std::optional<std::string_view> value) {
  if (!value) return fallback;
  if (*value == "off") return false;
  if (*value == "on") return true;
  return fallback;
}

bool updater_default_enabled() {
  return VELTRINO_DEVELOPMENT_BUILD == 0;
}

std::optional<std::string> updater_command_state(const UpdaterRegistry& registry) {
  const auto updater = registry.find();
  if (!updater) return std::nullopt;
  auto ready = updater->ready.lock();
  if (!ready || !**ready) return std::nullopt;
  return (**ready)->update.version;
}

}  // namespace orb::gui::updater
