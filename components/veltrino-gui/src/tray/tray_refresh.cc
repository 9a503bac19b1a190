#include "orb/gui/tray/tray_refresh.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "orb/client/gui_ipc_connection.h"
#include "orb/gui/link/debug_form.h"
#include "orb/i18n/language.h"
#include "orb/log/log.h"

namespace orb::gui::tray {
namespace {

namespace asio = boost::asio;
using client::GuiIpcError;

constexpr std::string_view kTarget = "veltrino::tray";

struct OutOfTime {};

// One exchange on the cached connection, given up when `limit` passes on `clock`.
asio::awaitable<std::variant<tl::expected<proto::IpcResponse, GuiIpcError>, OutOfTime>> exchange_within(
    client::GuiIpcConnection& connection, const proto::IpcRequest& request, rt::Clock& clock,
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (client::gui_ipc_roundtrip(connection, request) || clock.sleep_for(limit));
  if (outcome.index() == 1) co_return OutOfTime{};
  co_return std::move(std::get<0>(outcome));
}

using ConnectionGuard = rt::AsyncMutex<std::optional<client::GuiIpcConnection>>::Guard;

// The cached connection's lock, or none when the requests before ours have held it past
// `limit`: the service has then kept one of them waiting for as long.
asio::awaitable<std::optional<ConnectionGuard>> lock_within(link::IpcRequestPath& path, rt::Clock& clock,
                                                            std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (path.ipc_connection.lock() || clock.sleep_for(limit));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

TrayRefreshTiming TrayRefreshTiming::from(const proto::HealthPolicy& policy) {
  return {std::chrono::milliseconds(policy.poll_desktop_ms), std::chrono::milliseconds(policy.ttl_ms)};
}

void wake_tray_refresh(TrayRefreshSignal& signal) { signal.send(signal.value() + 1); }

asio::awaitable<std::optional<std::string>> TrayRefresh::read_language() {
  auto locked = co_await lock_within(path_, clock_, timing_.ttl);
  if (!locked) co_return std::nullopt;
  auto& slot = *locked;
  if (!slot->has_value()) {
    auto connected = co_await client::gui_ipc_connect(path_.blocking(), path_.paths());
    if (!connected) co_return std::nullopt;
    slot->emplace(std::move(*connected));
  }
  const proto::IpcRequest request = proto::ipc_request::GetSetting{"language"};
  auto outcome = co_await exchange_within(**slot, request, clock_, timing_.ttl);
  if (outcome.index() == 1) {
    // A service that holds the reply back would hold the connection's next reply too.
    slot->reset();
    co_return std::nullopt;
  }
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return std::nullopt;
  if (auto* value = std::get_if<proto::ipc_response::SettingValue>(&*reply)) co_return value->value;
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> TrayRefresh::read_visibility() {
  auto locked = co_await lock_within(path_, clock_, timing_.ttl);
  if (!locked) {
    // The request that holds the connection drops it at its own limit.
    log::warn(kTarget, "daemon did not answer an earlier request within ttl; visibility read skipped",
              {{"ttl_ms", std::to_string(timing_.ttl.count())}});
    co_return std::nullopt;
  }
  auto& slot = *locked;
  if (!slot->has_value()) {
    auto connected = co_await client::gui_ipc_connect(path_.blocking(), path_.paths());
    if (!connected) {
      log::warn(kTarget, "failed to connect to daemon for visibility read", {{"error", connected.error().display()}});
      co_return std::nullopt;
    }
    slot->emplace(std::move(*connected));
  }
  const proto::IpcRequest request = proto::ipc_request::GetSnapshot{};
  auto outcome = co_await exchange_within(**slot, request, clock_, timing_.ttl);
  if (outcome.index() == 1) {
    log::warn(kTarget, "daemon did not answer GetSnapshot within ttl; dropping cached IPC connection",
              {{"ttl_ms", std::to_string(timing_.ttl.count())}});
    slot->reset();
    co_return std::nullopt;
  }
  auto& reply = std::get<0>(outcome);
  if (!reply) {
    log::warn(kTarget, "failed to read visibility via IPC", {{"error", reply.error().display()}});
    slot->reset();
    co_return std::nullopt;
  }
  if (auto* snapshot = std::get_if<proto::ipc_response::Snapshot>(&*reply)) co_return snapshot->snapshot.visibility;
  co_return std::nullopt;
}

asio::awaitable<void> TrayRefresh::pass() {
  const auto language = co_await read_language();
  const auto to_view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  // The title is never relabelled, so its text here does not matter.
  menu_.relabel(tray_menu_texts({}, i18n::select_language(to_view(language), to_view(locale_))));
  if (const auto visibility = co_await read_visibility()) {
    menu_.set_visibility_checks(*visibility);
    last_visibility_read_ = clock_.now();
  }
  if (!last_visibility_read_ || clock_.now() - *last_visibility_read_ > timing_.ttl) menu_.set_visibility_checks("");
}

asio::awaitable<void> TrayRefresh::tray_refresh_task(rt::WatchReceiver<std::uint64_t> wake) {
  using namespace asio::experimental::awaitable_operators;
  bool woken_for_ever = false;
  for (;;) {
    if (woken_for_ever) {
      co_await clock_.sleep_for(timing_.poll);
    } else {
      auto woke = co_await (clock_.sleep_for(timing_.poll) || wake.changed());
      // No sender any more: only the interval is left.
      if (woke.index() == 1 && !std::get<1>(woke)) woken_for_ever = true;
    }
    co_await pass();
  }
}

asio::awaitable<void> tray_visibility_change_task(link::IpcRequestPath& path, std::string mode) {
  std::optional<std::string> failure;
  {
    auto slot = co_await path.ipc_connection.lock();
    if (!slot->has_value()) {
      auto connected = co_await client::gui_ipc_connect(path.blocking(), path.paths());
      if (connected) {
        slot->emplace(std::move(*connected));
      } else {
        failure = "daemon unreachable: " + connected.error().display();
      }
    }
    if (!failure) {
      const proto::IpcRequest request = proto::ipc_request::SetVisibility{std::move(mode)};
      auto reply = co_await client::gui_ipc_roundtrip(**slot, request);
      if (!reply) {
        failure = reply.error().display();
      } else if (const auto* error = std::get_if<proto::ipc_response::Error>(&*reply)) {
        failure = error->message;
      } else if (!std::holds_alternative<proto::ipc_response::Ok>(*reply)) {
        failure = "unexpected daemon response: " + link::ipc_response_debug_form(*reply);
      }
    }
  }
  if (failure) log::error(kTarget, "visibility change failed", {{"error", *failure}});
}

}  // namespace orb::gui::tray
