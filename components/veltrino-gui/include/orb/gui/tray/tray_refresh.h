// Keeps the notification-area menu current while the program runs: every poll interval,
// or at once after a wake-up (a visibility picked in the menu), one pass reads the
// language setting and relabels the menu, then reads a snapshot and checks the entry of
// the service's visibility. A service that has not answered for longer than the
// snapshot time-to-live leaves no entry checked: the menu never claims a visibility it
// cannot confirm. A read that outlasts that time-to-live drops the cached connection.
// Both reads use the program's one cached connection under its lock, without the
// resend of the front end's requests; a read whose turn at the lock does not come
// within the time-to-live (a front-end request the service leaves unanswered holds it up
// to that request's own limit) is given up, so the marks still fall on time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orb/gui/link/ipc_request_path.h"
#include "orb/gui/tray/tray_menu.h"
#include "orb/proto/health_policy.h"
#include "orb/rt/clock.h"
#include "orb/rt/watch.h"

namespace orb::gui::tray {

struct TrayRefreshTiming {
  std::chrono::milliseconds poll{2000};
  std::chrono::milliseconds ttl{8000};
  static TrayRefreshTiming from(const proto::HealthPolicy& policy);
};

// A wake-up for the refresh: it holds at most one pending wake-up, however often it is given.
using TrayRefreshSignal = rt::WatchSender<std::uint64_t>;
void wake_tray_refresh(TrayRefreshSignal& signal);

class TrayRefresh {
 public:
  // `locale`: the environment's language, for when the user has set none.
  TrayRefresh(link::IpcRequestPath& path, rt::Clock& clock, TrayMenuEntries& menu, std::optional<std::string> locale,
              TrayRefreshTiming timing)
      : path_(path), clock_(clock), menu_(menu), locale_(std::move(locale)), timing_(timing) {}

  // One pass: language read and relabelling, visibility read, check marks, staleness.
  boost::asio::awaitable<void> pass();
  // Passes for ever, each after a poll interval or a wake-up, whichever comes first.
  boost::asio::awaitable<void> tray_refresh_task(rt::WatchReceiver<std::uint64_t> wake);

 private:
  boost::asio::awaitable<std::optional<std::string>> read_language();
  boost::asio::awaitable<std::optional<std::string>> read_visibility();

  link::IpcRequestPath& path_;
  rt::Clock& clock_;
  TrayMenuEntries& menu_;
  std::optional<std::string> locale_;
  TrayRefreshTiming timing_;
  std::optional<rt::Clock::time_point> last_visibility_read_;
};

// Sends the visibility chosen in the menu ("everyone", "contacts_only" or "none") on
// the cached connection, once; a failure is logged, never shown.
boost::asio::awaitable<void> tray_visibility_change_task(link::IpcRequestPath& path, std::string mode);

}  // namespace orb::gui::tray
