// The background check: a first wait, then a cycle every interval (60 s and 6 h unless a
// test shortens them). A cycle asks the checker for a newer release, downloads it unless
// that version is ready already, stores it as the ready update, tells the front end
// ("update-ready" with {"version"}) and shows the tray item. A failed cycle is logged
// once and tried again only after the interval.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>

#include "orb/gui/updater/app_updater.h"
#include "orb/gui/updater/update_checker.h"
#include "orb/gui/updater/update_settings.h"

namespace orb::gui::updater {

struct UpdateCheckHost {
  // A fresh checker for each cycle.
  std::function<tl::expected<UpdateChecker, std::string>()> make_checker;
  // Sends an event to every window; a failure is the caller's to ignore.
  std::function<void(std::string_view name, const nlohmann::json& payload)> emit;
};

tl::expected<void, UpdaterError> update_check_cycle(const UpdaterRegistry& registry, const UpdateCheckHost& host);

// The task of the run; stopping it (the destructor) ends the wait at once, or after the
// cycle that is running.
class UpdateCheckTask {
 public:
  UpdateCheckTask(const UpdaterRegistry& registry, UpdateCheckHost host, UpdateCheckTiming timing);
  ~UpdateCheckTask();
  UpdateCheckTask(const UpdateCheckTask&) = delete;
  UpdateCheckTask& operator=(const UpdateCheckTask&) = delete;

 private:
  void run();
  const UpdaterRegistry& registry_;
  UpdateCheckHost host_;
  UpdateCheckTiming timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Starts the task when `enabled`; otherwise logs once that checks are off.
std::unique_ptr<UpdateCheckTask> start_update_checks(const UpdaterRegistry& registry, UpdateCheckHost host,
                                                     UpdateCheckTiming timing, bool enabled);

}  // namespace orb::gui::updater
