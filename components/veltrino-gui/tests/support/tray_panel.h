// The panel's side of the tray in a test: the test watcher on a test desktop's bus, and
// the menu as a panel reads it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_rig.h"
#include "support/status_notifier_watcher.h"

namespace orb::test {

// The watcher on the desktop's bus, which may still be coming up.
inline std::unique_ptr<StatusNotifierWatcher> start_watcher(const TestDesktop& desktop,
                                                            bool host_registered = true) {
  std::unique_ptr<StatusNotifierWatcher> watcher;
  std::string failure;
  const bool started = TestDesktop::wait_until([&] {
    auto made = StatusNotifierWatcher::start(
        "unix:path=" + (desktop.runtime_dir() / "bus").string(), host_registered);
    if (!made) failure = made.error();
    if (made) watcher = std::move(*made);
    return watcher != nullptr;
  });
  EXPECT_TRUE(started) << failure;
  return watcher;
}

// One line per entry below the root: depth, label (or "-" for a separator) and its
// marks, e.g. "2 'Everyone' toggle-type='checkmark' toggle-state=1"; `ids` gets each
// label's entry id.
inline std::vector<std::string> menu_lines(StatusNotifierWatcher& watcher, const std::string& item,
                                           std::map<std::string, int>* ids = nullptr) {
  auto layout = watcher.menu_layout(item);
  EXPECT_TRUE(layout) << layout.error();
  std::vector<std::string> shown;
  if (!layout) return shown;
  for (const auto& entry : *layout) {
    if (entry.depth == 0) continue;
    auto property = [&](const char* name) {
      auto found = entry.properties.find(name);
      return found == entry.properties.end() ? std::string() : found->second;
    };
    std::string line = std::to_string(entry.depth) + " ";
    line += property("type") == "'separator'" ? "-" : property("label");
    for (const char* mark : {"enabled", "children-display", "toggle-type", "toggle-state"}) {
      if (!property(mark).empty()) line += std::string(" ") + mark + "=" + property(mark);
    }
    shown.push_back(line);
    if (ids) (*ids)[property("label")] = entry.id;
  }
  return shown;
}

}  // namespace orb::test
