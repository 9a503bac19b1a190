// The one road every request of the desktop program takes to the service: one cached
// connection for the whole program, under a FIFO async lock, so requests run one after
// another in the order they asked. An exchange that fails is logged once ("IPC command
// failed, reconnecting"), the connection replaced and the request written once more;
// a first connect that fails is returned at once. Errors leave as the display text the
// front end shows. A reply that does not come within the reply limit fails as Io, is not
// sent again (the service may still be working on it) and drops the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/client/gui_ipc_connection.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/paths.h"
#include "orb/rt/async_mutex.h"
#include "orb/rt/clock.h"

namespace orb::gui::link {

// Long enough for a diagnostic upload, the slowest request there is.
inline constexpr std::chrono::seconds kReplyLimit{120};

class IpcRequestPath {
 public:
  IpcRequestPath(boost::asio::thread_pool& blocking, proto::PathsEnvironment paths,
                 std::chrono::milliseconds reply_limit = kReplyLimit)
      : blocking_(blocking), paths_(std::move(paths)), reply_limit_(reply_limit) {}

  boost::asio::thread_pool& blocking() const { return blocking_; }
  const proto::PathsEnvironment& paths() const { return paths_; }
  std::chrono::milliseconds reply_limit() const { return reply_limit_; }

  // The cached connection: empty at first, filled by the first request.
  rt::AsyncMutex<std::optional<client::GuiIpcConnection>> ipc_connection;

 private:
  boost::asio::thread_pool& blocking_;
  proto::PathsEnvironment paths_;
  std::chrono::milliseconds reply_limit_;
};

using RequestResult = tl::expected<proto::IpcResponse, std::string>;

boost::asio::awaitable<RequestResult> gui_ipc_request(IpcRequestPath& path, const proto::IpcRequest& request);

// The setting's text, none when the service has none stored, or the error text (the
// service's own message for an "error" reply, "unexpected response" for any other).
boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> gui_read_setting(
    IpcRequestPath& path, std::string key);

// Reports whether the program is in the foreground. A loss of focus is asked again after
// 250 ms (`any_window_focused`), so focus moving between two of our windows never
// reads as a move to the background.
boost::asio::awaitable<void> set_app_foreground_task(IpcRequestPath& path, rt::Clock& clock, bool focused,
                                                     std::function<bool()> any_window_focused);

}  // namespace orb::gui::link
