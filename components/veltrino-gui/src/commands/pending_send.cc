/*
 * Guards a path list with one mutex; take() hands the list over and leaves it closed, so a
 * following append returns false and adds nothing.
 */
#include "orb/gui/commands/pending_send.h"

namespace orb::gui::app {

bool PendingSend::append_if_open(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  if (!paths_) return false;
  paths_->insert(paths_->end(), paths.begin(), paths.end());
  return true;
}

std::vector<std::string> PendingSend::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> taken = paths_ ? std::move(*paths_) : std::vector<std::string>{};
  paths_.reset();
  return taken;
}

}  // namespace orb::gui::app
