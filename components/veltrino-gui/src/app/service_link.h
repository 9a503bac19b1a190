// The program's side of the service, as the set-up starts it: the shared request road
// (`ipc_connection`), the start-up task that ensures or replaces the service and then
// runs the event bridge, and the bridge's host over the windows. Window questions and
// emits are taken to the main loop; the blocking lifecycle work runs on a pool of its
// own. Incoming popups open on the main loop; their opener waits for its answer.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "orb/gui/link/daemon_lifecycle.h"
#include "orb/gui/link/event_bridge.h"
#include "orb/gui/link/ipc_request_path.h"
#include "orb/gui/popups/popup_windows.h"
#include "orb/gui/windows/shell.h"
#include "orb/rt/clock.h"

namespace orb::gui::app {

class ServiceLink final : public link::BridgeHost {
 public:
  ServiceLink(boost::asio::thread_pool& runtime, windows::Shell& shell, popups::PopupWindows& popups);
  ~ServiceLink() override;

  // Ensures (started minimised) or replaces the service on a blocking worker, reads the
  // popup placement, then runs the event bridge for the rest of the run.
  void daemon_start_task(bool minimized);

  link::IpcRequestPath& requests() { return requests_; }
  const link::LifecycleEnvironment& lifecycle() const { return lifecycle_; }
  // The pool for the commands' blocking jobs.
  boost::asio::thread_pool& blocking() { return blocking_; }

  tl::expected<void, std::string> emit(std::string_view name, const nlohmann::json& payload) override;
  bool main_window_focused() override;
  bool gui_window_focused() override;
  void report_app_foreground(bool focused) override;
  tl::expected<void, std::string> show_transfer_popup(const proto::Uuid& transfer_id,
                                                      const proto::TransferOffer& offer) override;
  tl::expected<void, std::string> show_auto_accepted_popup(const proto::Uuid& transfer_id,
                                                           const proto::TransferOffer& offer) override;
  tl::expected<void, std::string> show_text_popup(const std::string& sender_name, const std::string& text) override;
  // Restacks the open popups on the main loop, without waiting.
  void relayout_popups();
  boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> read_setting(std::string key) override;
  boost::asio::awaitable<tl::expected<client::GuiIpcConnection, client::GuiIpcError>> connect() override;
  boost::asio::awaitable<tl::expected<void, std::string>> ensure_daemon() override;
  void set_crash_reporting(bool enabled) override;

 private:
  // The answer of `question` asked on the main loop; `fallback` when the loop does not
  // answer (it is shutting down).
  bool ask_main_loop(std::function<bool()> question, bool fallback);
  // A popup opened on the main loop; its failure, or that the loop did not answer.
  tl::expected<void, std::string> open_on_main_loop(
      std::function<tl::expected<void, std::string>(popups::PopupWindows&)> open);
  boost::asio::awaitable<void> start_then_bridge(bool minimized);

  boost::asio::thread_pool& runtime_;
  windows::Shell& shell_;
  popups::PopupWindows& popups_;
  boost::asio::thread_pool blocking_{2};
  rt::SteadyClock clock_;
  link::LifecycleEnvironment lifecycle_;
  link::IpcRequestPath requests_;
  // False once the link is gone: work already posted to the main loop then does nothing.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace orb::gui::app
