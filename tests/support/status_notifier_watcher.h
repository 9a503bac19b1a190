// A status notifier watcher of the test's own on a test desktop's private bus: it owns
// org.kde.StatusNotifierWatcher, records every item that registers with it, and says
// whether a host is registered as the test sets it. Through its connection the test
// calls an item's methods and reads its properties, as a panel would.
#pragma once

#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

namespace orb::test {

class StatusNotifierWatcher {
 public:
  // On the bus at `address` ("unix:path=…").
  static tl::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> start(const std::string& address,
                                                                                 bool host_registered = true);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // The names items registered with, in order.
  std::vector<std::string> registrations() const;
  void set_host_registered(bool registered);

  // `method` (ii) of the item at `bus_name`.
  tl::expected<void, std::string> call_item(const std::string& bus_name, const std::string& method, int x, int y);
  // One property of the item, in GVariant text form ("'Veltrino'").
  tl::expected<std::string, std::string> item_property(const std::string& bus_name, const std::string& name);

  // The item's menu at /MenuBar, depth first: each entry's id and its properties in
  // GVariant text form, the submenu's children after it.
  struct MenuEntry {
    int id = 0;
    int depth = 0;
    std::map<std::string, std::string> properties;
  };
  tl::expected<std::vector<MenuEntry>, std::string> menu_layout(const std::string& bus_name);
  // The menu event `event` ("clicked") on entry `id`.
  tl::expected<void, std::string> menu_event(const std::string& bus_name, int id, const std::string& event);

  struct Callbacks;

 private:
  StatusNotifierWatcher() = default;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> registrations_;
  bool host_registered_ = true;
};

}  // namespace orb::test
