/*
 * Exchanges requests and replies with the daemon over one connection kept in the path object.
 * gui_ipc_request takes the connection lock, connects if the slot is empty, sends the request and
 * waits no longer than the reply limit for each exchange. A failed exchange is retried once on a
 * new connection, while a timeout ends the request. The setting read and the foreground report
 * both go through it and turn its result into a value, an error text or a log line.
 */
#include "orb/gui/link/ipc_request_path.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orb/gui/link/debug_form.h"
#include "orb/log/log.h"

namespace orb::gui::link {
namespace {

namespace asio = boost::asio;
using client::GuiIpcConnection;
using client::GuiIpcError;

constexpr std::string_view kCommandsTarget = "veltrino::commands";

struct NoReplyInTime {};

// One exchange, bounded by the reply limit.
asio::awaitable<std::variant<tl::expected<proto::IpcResponse, GuiIpcError>, NoReplyInTime>> bounded_roundtrip(
    GuiIpcConnection& connection, const proto::IpcRequest& request, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other. Index 0 holds the reply or its IPC error,
  // index 1 means that the timer ran out.
  auto outcome = co_await (client::gui_ipc_roundtrip(connection, request) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return NoReplyInTime{};
  co_return std::move(std::get<0>(outcome));
}

std::string no_reply_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  // Whole seconds are shortened: 5000 gives "5 s", while 1500 stays "1500 ms".
  const std::string amount = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
  return GuiIpcError::io("no reply from the daemon within " + amount).display();
}

}  // namespace

asio::awaitable<RequestResult> gui_ipc_request(IpcRequestPath& path, const proto::IpcRequest& request) {
  // The lock is held until the coroutine returns, across connecting, waiting and retrying, so
  // requests that share a path take turns on the connection.
  auto slot = co_await path.ipc_connection.lock();
  if (!slot->has_value()) {
    auto connected = co_await client::gui_ipc_connect(path.blocking(), path.paths());
    if (!connected) co_return tl::unexpected(connected.error().display());
    slot->emplace(std::move(*connected));
  }
  for (int attempt = 0;; ++attempt) {
    auto outcome = co_await bounded_roundtrip(**slot, request, path.reply_limit());
    if (outcome.index() == 1) {
      // The reply may still arrive later, and on a kept connection the next request could read it
      // as its own. Dropping the connection prevents that; the next request opens a new one.
      slot->reset();
      co_return tl::unexpected(no_reply_text(path.reply_limit()));
    }
    auto& reply = std::get<0>(outcome);
    if (reply) co_return std::move(*reply);
    // Attempt 0 may fail because the kept connection has gone stale, so it leads to a reconnect
    // and a resend. Attempt 1 already ran on a new connection, so its error is final.
    if (attempt == 1) co_return tl::unexpected(reply.error().display());
    log::warn(kCommandsTarget, "IPC command failed, reconnecting", {{"error", reply.error().display()}});
    slot->reset();
    auto connected = co_await client::gui_ipc_connect(path.blocking(), path.paths());
    // The slot was emptied above and stays empty here, so the next request starts by connecting.
    if (!connected) co_return tl::unexpected(connected.error().display());
    slot->emplace(std::move(*connected));
  }
}

asio::awaitable<tl::expected<std::optional<std::string>, std::string>> gui_read_setting(IpcRequestPath& path,
                                                                                       std::string key) {
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  const proto::IpcRequest request = proto::ipc_request::GetSetting{std::move(key)};
  auto reply = co_await gui_ipc_request(path, request);
  if (!reply) co_return tl::unexpected(reply.error());
  if (auto* value = std::get_if<proto::ipc_response::SettingValue>(&*reply)) co_return value->value;
  if (auto* error = std::get_if<proto::ipc_response::Error>(&*reply)) co_return tl::unexpected(error->message);
  co_return tl::unexpected(std::string("unexpected response"));
}

// path and clock are held by reference across suspensions, so both must outlive the task.
asio::awaitable<void> set_app_foreground_task(IpcRequestPath& path, rt::Clock& clock, bool focused,
                                              std::function<bool()> any_window_focused) {
  if (!focused) {
    // Focus moving from one window to another can look like a loss at first. A loss is therefore
    // checked again after 250 ms and reported as true if some window has focus by then; a gain is
    // reported at once.
    co_await clock.sleep_for(std::chrono::milliseconds(250));
    focused = any_window_focused();
  }
  const proto::IpcRequest request = proto::ipc_request::SetAppForeground{focused};
  auto reply = co_await gui_ipc_request(path, request);
  if (!reply) {
    log::debug("veltrino", "could not report app foreground state", {{"error", reply.error()}});
  } else if (!std::holds_alternative<proto::ipc_response::Ok>(*reply)) {
    log::debug("veltrino", "unexpected reply to SetAppForeground", {{"other", ipc_response_debug_form(*reply)}});
  }
}

}  // namespace orb::gui::link
