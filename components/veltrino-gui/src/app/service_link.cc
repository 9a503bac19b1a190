/*
 * Connects the service's side, which runs on pool threads, with the windows, which live on the
 * main loop. Calls that touch a window are posted there, some waiting for an answer, and alive_
 * travels with each posted task so that one that runs late skips an object already gone. Slow
 * service work goes to blocking_, coroutines to runtime_. A run begins with daemon_start_task,
 * which starts the service, reads the popup placement and then stays in the event bridge.
 */
#include "service_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "orb/gui/app/crash_reporting.h"
#include "orb/gui/updater/app_updater.h"
#include "orb/log/log.h"
#include "orb/proto/process_environment.h"
#include "orb/rt/blocking.h"

namespace orb::gui::app {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "veltrino";

bool window_active(const windows::Window* window) {
  return window && window->window && gtk_window_is_active(window->window);
}

}  // namespace

// requests_ is built from blocking_ and lifecycle_.paths, so both must be declared ahead of it in
// the class.
ServiceLink::ServiceLink(asio::thread_pool& runtime, windows::Shell& shell, popups::PopupWindows& popups)
    : runtime_(runtime),
      shell_(shell),
      popups_(popups),
      lifecycle_(link::lifecycle_environment_read(proto::process_environment_value)),
      requests_(blocking_, lifecycle_.paths) {
  // Set here so that the copies of lifecycle_ which later tasks take carry it too.
  lifecycle_.update_installing = updater::gui_global_flag_load;
}

ServiceLink::~ServiceLink() {
  // Cleared first: tasks still queued on the main loop then skip their work or give a fallback,
  // and the join waits for blocking work that uses the members.
  alive_->store(false);
  blocking_.join();
}

void ServiceLink::daemon_start_task(bool minimized) {
  asio::co_spawn(runtime_, start_then_bridge(minimized), asio::detached);
}

// Each step waits for the one before, but a failed start or an unread setting is only logged, so
// the event bridge is reached regardless.
asio::awaitable<void> ServiceLink::start_then_bridge(bool minimized) {
  auto start = [environment = lifecycle_, minimized] {
    if (minimized) {
      link::gui_ensure_daemon(environment);
    } else {
      link::gui_replace_daemon(environment);
    }
  };
  auto started = co_await rt::run_blocking(blocking_, std::move(start));
  if (!started) log::warn(kTarget, "daemon start task panicked", {{"error", started.error().display()}});
  auto placement = co_await link::gui_read_setting(requests_, "popup_placement");
  if (placement) {
    popups::store_popup_placement(popups::parse_popup_placement(*placement));
  } else {
    log::warn(kTarget, "could not read the popup placement; using the default", {{"error", placement.error()}});
  }
  co_await link::event_bridge_task(*this, clock_, proto::health_policy());
}

// Blocks the calling thread for up to ten seconds, so it belongs on threads other than the main
// loop's; a late answer counts as the fallback.
bool ServiceLink::ask_main_loop(std::function<bool()> question, bool fallback) {
  // Shared with the posted task, which may run after a timeout and still needs a promise to
  // fulfil.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  windows::Shell::post([alive = alive_, answer, question = std::move(question), fallback] {
    answer->set_value(alive->load() ? question() : fallback);
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fallback;
  return future.get();
}

tl::expected<void, std::string> ServiceLink::emit(std::string_view name, const nlohmann::json& payload) {
  windows::Shell::post([alive = alive_, shell = &shell_, name = std::string(name), payload] {
    if (alive->load()) shell->emit(name, payload);
  });
  // Success means the event was queued, not that a window received it.
  return {};
}

bool ServiceLink::main_window_focused() {
  return ask_main_loop([shell = &shell_] { return window_active(shell->find("main")); }, false);
}

bool ServiceLink::gui_window_focused() {
  return ask_main_loop(
      [shell = &shell_] {
        for (const auto& label : shell->labels())
          if (window_active(shell->find(label))) return true;
        return false;
      },
      false);
}

void ServiceLink::report_app_foreground(bool focused) {
  asio::co_spawn(runtime_,
                 link::set_app_foreground_task(requests_, clock_, focused, [this] { return gui_window_focused(); }),
                 asio::detached);
}

// Works like ask_main_loop but tells its two failures apart: an ending program and a main loop
// that was silent for ten seconds give different texts.
tl::expected<void, std::string> ServiceLink::open_on_main_loop(
    std::function<tl::expected<void, std::string>(popups::PopupWindows&)> open) {
  using Opened = tl::expected<void, std::string>;
  auto answer = std::make_shared<std::promise<Opened>>();
  auto future = answer->get_future();
  windows::Shell::post([alive = alive_, answer, open = std::move(open), popups = &popups_] {
    answer->set_value(alive->load() ? open(*popups) : Opened(tl::unexpected(std::string("the program is ending"))));
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return tl::unexpected(std::string("the windows did not answer"));
  }
  return future.get();
}

tl::expected<void, std::string> ServiceLink::show_transfer_popup(const proto::Uuid& transfer_id,
                                                                 const proto::TransferOffer& offer) {
  // The id and the offer are captured by value, because after a timeout the task can still run
  // when the caller's references are gone.
  return open_on_main_loop(
      [transfer_id, offer](popups::PopupWindows& popups) { return popups.show_transfer_popup(transfer_id, offer); });
}

tl::expected<void, std::string> ServiceLink::show_auto_accepted_popup(const proto::Uuid& transfer_id,
                                                                      const proto::TransferOffer& offer) {
  return open_on_main_loop([transfer_id, offer](popups::PopupWindows& popups) {
    return popups.show_auto_accepted_popup(transfer_id, offer);
  });
}

tl::expected<void, std::string> ServiceLink::show_text_popup(const std::string& sender_name, const std::string& text) {
  return open_on_main_loop(
      [sender_name, text](popups::PopupWindows& popups) { return popups.show_text_popup(sender_name, text); });
}

void ServiceLink::relayout_popups() {
  windows::Shell::post([alive = alive_, popups = &popups_] {
    if (alive->load()) popups->relayout_popups();
  });
}

asio::awaitable<tl::expected<std::optional<std::string>, std::string>> ServiceLink::read_setting(std::string key) {
  co_return co_await link::gui_read_setting(requests_, std::move(key));
}

asio::awaitable<tl::expected<client::GuiIpcConnection, client::GuiIpcError>> ServiceLink::connect() {
  co_return co_await client::gui_ipc_connect(blocking_, lifecycle_.paths);
}

asio::awaitable<tl::expected<void, std::string>> ServiceLink::ensure_daemon() {
  auto ensure = [environment = lifecycle_] { link::gui_ensure_daemon(environment); };
  auto ensured = co_await rt::run_blocking(blocking_, std::move(ensure));
  // An error here is that of the worker task itself, passed on as text.
  if (!ensured) co_return tl::unexpected(ensured.error().display());
  co_return tl::expected<void, std::string>{};
}

// Uses the same store as the page's service commands, so either route can release crash records
// that are still pending.
void ServiceLink::set_crash_reporting(bool enabled) { gui_global_flag_store(enabled); }

}  // namespace orb::gui::app
