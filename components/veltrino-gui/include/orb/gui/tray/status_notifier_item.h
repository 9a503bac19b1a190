// The program's icon in the notification area: a status notifier item of its own on the
// session bus (org.kde.StatusNotifierItem-<pid>-1 at /StatusNotifierItem) registered with
// the bus's status notifier watcher. A left click reaches the program as Activate with
// the pointer's screen position; the other clicks and the wheel do nothing. When the
// watcher gets a new owner (a panel that restarted) the item registers with it again.
// Everything runs on the main loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace orb::gui::tray {

// A 32 x 32 icon as the item hands it out: ARGB32 pixels in network byte order.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// RGBA rows (`stride` bytes apart, alpha present or not) to network-order ARGB32.
std::vector<std::uint8_t> argb_from_rgba(const std::uint8_t* pixels, int width, int height, int stride,
                                         bool has_alpha);

// The program's logo from the built-in front end, at 32 x 32; empty when it cannot be read.
IconPixmap builtin_tray_icon();

// Whether the session bus has a watcher with a host registered: the error text if not.
tl::expected<void, std::string> status_notifier_watcher_ready();

class StatusNotifierItem {
 public:
  using Activate = std::function<void(int x, int y)>;

  // Fails before anything is exported when the watcher has no owner or no host is
  // registered with it, and when the registration is refused.
  static tl::expected<std::unique_ptr<StatusNotifierItem>, std::string> start(IconPixmap icon, Activate on_activate);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& bus_name() const { return bus_name_; }

  struct Callbacks;

 private:
  StatusNotifierItem() = default;
  tl::expected<void, std::string> register_with_watcher();

  GDBusConnection* bus_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  bool name_owned_ = false;
  std::string bus_name_;
  IconPixmap icon_;
  Activate on_activate_;
};

}  // namespace orb::gui::tray
