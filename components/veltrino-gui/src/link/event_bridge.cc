/*
 * Keeps a connection to the daemon and relays its events to the frontend, with a popup where one
 * is due. event_bridge_task connects, reads until the connection fails, has the host ensure the
 * daemon, sleeps and starts over; the loop has no exit of its own. Failures to emit or to show
 * something are logged and do not end the connection.
 */
#include "orb/gui/link/event_bridge.h"

#include <limits>

#include "orb/gui/link/frontend_event.h"
#include "orb/log/log.h"

namespace orb::gui::link {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "veltrino::events";

// A popup that cannot be shown is logged here and still returns success, so read_events does not
// report it again as a failed emit.
tl::expected<void, std::string> open_popup(BridgeHost& host, const PopupRequest& popup) {
  if (auto* offer = std::get_if<OfferPopup>(&popup)) {
    if (offer->auto_accepted) {
      auto shown = host.show_auto_accepted_popup(offer->transfer_id, offer->offer);
      if (!shown) log::warn(kTarget, "failed to show auto-accepted transfer popup", {{"error", shown.error()}});
    } else {
      auto shown = host.show_transfer_popup(offer->transfer_id, offer->offer);
      if (!shown) log::warn(kTarget, "failed to show incoming transfer popup", {{"error", shown.error()}});
    }
  } else if (auto* text = std::get_if<TextPopup>(&popup)) {
    auto shown = host.show_text_popup(text->sender_name, text->text);
    if (!shown) log::warn(kTarget, "failed to show text popup", {{"error", shown.error()}});
  }
  return {};
}

// Reads events until the connection ends; the reason it ended.
asio::awaitable<client::GuiIpcError> read_events(BridgeHost& host, client::GuiIpcConnection& connection) {
  while (true) {
    auto message = co_await connection.read_message();
    if (!message) co_return message.error();
    auto* event = std::get_if<proto::IpcEvent>(&message->data);
    if (!event) continue;
    // Awaited before the next read, so events reach the frontend in the order they arrived.
    auto forwarded = co_await forward_daemon_event(host, *event);
    if (!forwarded) log::warn(kTarget, "failed to emit event to frontend", {{"error", forwarded.error()}});
  }
}

}  // namespace

void emit_bridge_status(BridgeHost& host, bool connected) {
  auto emitted = host.emit("bridge-status", {{"connected", connected}});
  if (!emitted) log::warn(kTarget, "failed to emit bridge-status", {{"error", emitted.error()}});
}

// Only the stored text "false" turns popups off. An unset value, any other text or a failed read
// leaves them on.
asio::awaitable<bool> popups_enabled(BridgeHost& host) {
  auto value = co_await host.read_setting("show_popup");
  co_return !(value && *value && **value == "false");
}

asio::awaitable<tl::expected<void, std::string>> forward_daemon_event(BridgeHost& host, const proto::IpcEvent& event) {
  auto forwarded = frontend_event_for(event);
  if (!forwarded) co_return tl::expected<void, std::string>{};
  auto emitted = host.emit(forwarded->name, forwarded->payload);
  if (!emitted) co_return emitted;
  // The frontend has the event by now; what follows decides about the popup alone. The setting
  // comes last because reading it means a wait.
  if (std::holds_alternative<std::monostate>(forwarded->popup)) co_return emitted;
  if (host.main_window_focused()) co_return emitted;
  if (!co_await popups_enabled(host)) co_return emitted;
  co_return open_popup(host, forwarded->popup);
}

std::uint64_t next_bridge_retry_delay(std::uint64_t delay, std::uint64_t cap) {
  // Above half the maximum, doubling would wrap round to a small delay. Otherwise, with a cap of
  // 30000, 1000 gives 2000 and 16000 gives 30000.
  if (delay > std::numeric_limits<std::uint64_t>::max() / 2) return cap;
  const std::uint64_t doubled = delay * 2;
  return doubled >= cap ? cap : doubled;
}

// host and clock are held by reference across every suspension, so they must outlive the task.
asio::awaitable<void> event_bridge_task(BridgeHost& host, rt::Clock& clock, proto::HealthPolicy policy) {
  std::uint64_t retry_delay = policy.backoff_start_ms;
  while (true) {
    auto connection = co_await host.connect();
    if (!connection) {
      log::error(kTarget, "cannot connect to daemon for events", {{"error", connection.error().display()}});
      emit_bridge_status(host, false);
    } else {
      log::info(kTarget, "event bridge connected to daemon");
      emit_bridge_status(host, true);
      // A successful connection starts the backoff afresh, so the first wait after a loss is the
      // short one.
      retry_delay = policy.backoff_start_ms;
      host.report_app_foreground(host.gui_window_focused());
      auto consent = co_await host.read_setting("auto_send_diagnostics");
      // A failed read leaves crash reporting as it was; a successful one turns it off only for the
      // text "false".
      if (!consent) {
        log::warn(kTarget, "could not read auto_send_diagnostics", {{"error", consent.error()}});
      } else {
        host.set_crash_reporting(!(*consent && **consent == "false"));
      }
      const client::GuiIpcError lost = co_await read_events(host, *connection);
      log::warn(kTarget, "daemon connection lost, reconnecting...", {{"error", lost.display()}});
      emit_bridge_status(host, false);
    }
    // The connection (when there was one) is gone before the service check.
    connection = tl::unexpected(client::GuiIpcError::not_running());
    auto ensured = co_await host.ensure_daemon();
    if (!ensured) log::warn(kTarget, "daemon respawn task panicked", {{"error", ensured.error()}});
    // The sleep uses the delay before it grows. A start of 500 and a cap of 3000 give waits of
    // 500, 1000, 2000, 3000 and then 3000 for as long as connecting fails.
    co_await clock.sleep_for(std::chrono::milliseconds(retry_delay));
    retry_delay = next_bridge_retry_delay(retry_delay, policy.backoff_cap_ms);
  }
}

}  // namespace orb::gui::link
