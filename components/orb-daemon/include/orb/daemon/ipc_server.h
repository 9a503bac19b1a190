// The service's only door for its clients: a Unix stream socket in the private runtime
// folder, one task per connected client. Each connection carries one JSON request per
// line in and one reply per request out, in order, with the runtime's events written
// between replies. A failing or slow client never affects another: it loses its own
// connection (or, when it falls behind the event channel, gets "resync" instead of the
// events it missed).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/daemon/ipc_context.h"
#include "orb/proto/ipc_event.h"
#include "orb/rt/broadcast.h"

namespace orb::runtime {
class Watchdog;
}

namespace orb::daemon {

using IpcEventSender = rt::BroadcastSender<proto::IpcEvent>;

// Creates the socket's folder (owner-only) when needed, binds and listens on the socket
// (owner-only; a stale socket file is replaced, a live listener makes this fail), logs
// "IPC server listening", registers "ipc_accept" with the watchdog and starts the
// accept loop as a detached task.
//
// `fault_command` is a test-only fault: serving a request of that command throws, as a
// handler that fails in a way nobody planned for would (a programming error, memory
// running out). The service's start reads it from VELTRINO_TEST_IPC_THROW_ON.
tl::expected<void, std::string> ipc_server_start(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& socket_path,
    IpcContext context, IpcEventSender events, const std::shared_ptr<runtime::Watchdog>& watchdog,
    std::optional<std::string> fault_command = std::nullopt);

// The folder checks and the bind alone, for the server start and its tests: a listening,
// close-on-exec socket descriptor or the error text.
tl::expected<int, std::string> ipc_socket_listen(const std::filesystem::path& socket_path);

}  // namespace orb::daemon
