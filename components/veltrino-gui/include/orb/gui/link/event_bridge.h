// The one place the desktop program hears the service: a task that keeps a connection
// of its own, reads only events from it and sends each on to every window as a
// front-end event, opening an incoming popup for offers, automatic accepts and texts
// when the main window has no focus and the user has not turned popups off. It says
// whether it is connected ("bridge-status"); when it cannot connect or the connection
// breaks, it has the service started and tries again after a wait that doubles from the
// health policy's start to its cap. After each connect it reports the foreground state
// and applies the user's crash-report consent.
//
// Everything it does to the program goes through BridgeHost, so it runs the same against
// the windows and against a recording host in a test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/client/gui_ipc_connection.h"
#include "orb/proto/health_policy.h"
#include "orb/proto/ipc_event.h"
#include "orb/proto/transfer_records.h"
#include "orb/rt/clock.h"

namespace orb::gui::link {

class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // A front-end event to every window.
  virtual tl::expected<void, std::string> emit(std::string_view name, const nlohmann::json& payload) = 0;
  virtual bool main_window_focused() = 0;
  virtual bool gui_window_focused() = 0;
  virtual void report_app_foreground(bool focused) = 0;
  virtual tl::expected<void, std::string> show_transfer_popup(const proto::Uuid& transfer_id,
                                                              const proto::TransferOffer& offer) = 0;
  virtual tl::expected<void, std::string> show_auto_accepted_popup(const proto::Uuid& transfer_id,
                                                                   const proto::TransferOffer& offer) = 0;
  virtual tl::expected<void, std::string> show_text_popup(const std::string& sender_name,
                                                          const std::string& text) = 0;
  // A setting through the program's shared request connection.
  virtual boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> read_setting(
      std::string key) = 0;
  virtual boost::asio::awaitable<tl::expected<client::GuiIpcConnection, client::GuiIpcError>> connect() = 0;
  // Makes sure the service runs (on a blocking worker); a worker that failed is its text.
  virtual boost::asio::awaitable<tl::expected<void, std::string>> ensure_daemon() = 0;
  // The process-wide crash-reporting switch.
  virtual void set_crash_reporting(bool enabled) = 0;
};

// "bridge-status" {connected} to every window; a failure is only logged.
void emit_bridge_status(BridgeHost& host, bool connected);

// Popups are off only when "show_popup" reads exactly "false".
boost::asio::awaitable<bool> popups_enabled(BridgeHost& host);

// Emits the event's front-end event and opens its popup where the gate allows; the emit's
// error when emitting failed (no popup then).
boost::asio::awaitable<tl::expected<void, std::string>> forward_daemon_event(BridgeHost& host,
                                                                            const proto::IpcEvent& event);

// The wait after `delay`: twice it, or the cap once twice it reaches the cap.
std::uint64_t next_bridge_retry_delay(std::uint64_t delay, std::uint64_t cap);

// Never returns; ends only with its executor or an aborted sleep.
boost::asio::awaitable<void> event_bridge_task(BridgeHost& host, rt::Clock& clock, proto::HealthPolicy policy);

}  // namespace orb::gui::link
