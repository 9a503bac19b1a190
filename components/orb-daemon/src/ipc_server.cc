#include "orb/daemon/ipc_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <system_error>

#include "accept_backoff.h"
#include "local_socket_file.h"
#include "orb/daemon/ipc_dispatcher.h"
#include "orb/log/log.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/line_framing.h"
#include "orb/proto/unique_fd.h"
#include "orb/proto/utf8.h"
#include "orb/rt/async_mutex.h"
#include "orb/runtime/watchdog.h"

namespace orb::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::string_view kTarget = "orb_daemon::ipc::server";
constexpr std::size_t kReadBufferBytes = 8 * 1024;
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// "IPC client disconnected" (debug) for the ways a client simply goes away; everything
// else is a fault worth an error line.
bool is_disconnect(const boost::system::error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::not_connected || error == asio::error::broken_pipe ||
         error == asio::error::eof;
}

struct ClientEnd {
  bool failed = false;
  bool disconnect = false;
  std::string error;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(Socket socket, IpcContext context, rt::BroadcastReceiver<proto::IpcEvent> events)
      : socket_(std::move(socket)), context_(std::move(context)), events_(std::move(events)) {}

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    auto outcome = co_await (serve_requests() || forward_events());
    const ClientEnd end = outcome.index() == 0 ? std::get<0>(outcome) : std::get<1>(outcome);
    // Everything written has been taken by the kernel; shutting down the sending side
    // lets the client read it all before it sees the end of the stream.
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
    if (!end.failed) co_return;
    if (end.disconnect) {
      log::debug(kTarget, "IPC client disconnected", {{"error", end.error}});
    } else {
      log::error(kTarget, "IPC client handler failed", {{"error", end.error}});
    }
  }

 private:
  asio::awaitable<ClientEnd> serve_requests() {
    proto::LineSplitter lines;
    std::array<char, kReadBufferBytes> buffer;
    for (;;) {
      for (;;) {
        auto line = lines.next_line();
        if (!line) {
          co_return ClientEnd{true, false, std::string(proto::line_error_text(line.error()))};
        }
        if (!*line) break;
        // Handle the line before reading on: the view is only valid until the next feed.
        std::optional<ClientEnd> end = co_await serve_line(**line);
        if (end) co_return std::move(*end);
      }
      boost::system::error_code error;
      const std::size_t count = co_await socket_.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::eof) {
        // A last request without a line feed still counts.
        if (auto rest = lines.take_rest()) {
          std::optional<ClientEnd> end = co_await serve_line(*rest);
          if (end) co_return std::move(*end);
        }
        co_return ClientEnd{};
      }
      if (error) co_return ClientEnd{true, is_disconnect(error), error.message()};
      lines.feed(std::string_view(buffer.data(), count));
    }
  }

  // Serves one request line to the end, reply written; an end of the connection when
  // the line cannot be served.
  asio::awaitable<std::optional<ClientEnd>> serve_line(std::string_view line) {
    if (!proto::utf8_is_valid(line)) {
      co_return ClientEnd{true, false, std::string(kInvalidUtf8)};
    }
    // Held from decoding to the written reply, so no event line comes between a
    // request and its response; events wait in this client's receiver meanwhile.
    auto guard = co_await write_lock_.lock();
    proto::IpcResponse response;
    if (auto request = proto::ipc_request_from_json(line); !request) {
      response = proto::ipc_error_response("invalid request: " + request.error().display());
    } else {
      response = co_await ipc_handle_request(std::move(*request), context_);
    }
    const proto::DaemonMessage message{std::move(response)};
    std::optional<ClientEnd> end = co_await write_message(message);
    co_return end;
  }

  asio::awaitable<ClientEnd> forward_events() {
    for (;;) {
      auto event = co_await events_.recv();
      if (!event) {
        if (event.error().kind == rt::BroadcastRecvError::Kind::Closed) co_return ClientEnd{};
        log::warn(kTarget, "IPC client event forward lagged", {{"skipped", event.error().missed}});
        event = proto::IpcEvent{proto::ipc_event::Resync{}};
      }
      auto guard = co_await write_lock_.lock();
      const proto::DaemonMessage message{std::move(*event)};
      std::optional<ClientEnd> end = co_await write_message(message);
      if (end) co_return std::move(*end);
    }
  }

  asio::awaitable<std::optional<ClientEnd>> write_message(const proto::DaemonMessage& message) {
    const std::string line = proto::daemon_message_line(message);
    boost::system::error_code error;
    // Most lines fit into the socket at once: writing them here, without a round through
    // the scheduler, saves a thread hand-over per reply. What does not fit goes out
    // asynchronously.
    std::size_t written = 0;
    while (written < line.size()) {
      const std::size_t count =
          socket_.write_some(asio::buffer(line.data() + written, line.size() - written), error);
      if (error) break;
      written += count;
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error.clear();
      co_await asio::async_write(socket_,
                                 asio::buffer(line.data() + written, line.size() - written),
                                 asio::redirect_error(asio::use_awaitable, error));
    }
    if (error) co_return ClientEnd{true, is_disconnect(error), error.message()};
    co_return std::nullopt;
  }

  Socket socket_;
  IpcContext context_;
  rt::BroadcastReceiver<proto::IpcEvent> events_;
  rt::AsyncMutex<> write_lock_;
};

// Connections from other users are turned away: the socket's folder already keeps
// them out, this makes sure of it.
bool peer_is_same_user(Socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return false;
  }
  return credentials.uid == ::geteuid();
}

struct AcceptLoop {
  asio::any_io_executor io;  // the runtime's pool, where each client gets its strand
  std::shared_ptr<Acceptor> acceptor;
  runtime::BeatHandle beat;
  IpcContext context;
  IpcEventSender events;
};

// Beats on the ping interval beside the accept, which it never disturbs, so a
// heartbeat cannot cancel a connection in progress.
asio::awaitable<void> ipc_heartbeat(std::shared_ptr<AcceptLoop> loop) {
  runtime::PeriodicTimer ticks(loop->beat.clock(), runtime::heartbeat_interval());
  co_await ticks.tick();  // the first tick is immediate
  for (;;) {
    co_await ticks.tick();
    runtime::watchdog_beat_at(loop->beat);
    if (loop->beat.stop_requested()) {
      // Parked for good: no more beats and no more accepts; the watchdog shows the stall.
      boost::system::error_code ignored;
      loop->acceptor->cancel(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> ipc_accept_loop(std::shared_ptr<AcceptLoop> loop) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, ipc_heartbeat(loop), asio::detached);
  AcceptBackoff backoff;
  for (;;) {
    boost::system::error_code error;
    Socket socket(asio::make_strand(loop->io));
    co_await loop->acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (loop->beat.stop_requested()) co_return;
    if (error) {
      const int errno_value =
          error.category() == boost::system::system_category() ? error.value() : 0;
      if (const auto pause = backoff.on_failure(errno_value)) {
        if (pause->first_of_burst) {
          log::warn(kTarget, "IPC accept is short of resources; pausing between tries",
                    {{"error", error.message()}});
        }
        co_await loop->beat.clock()->sleep_for(pause->wait);
        continue;
      }
      log::error(kTarget, "failed to accept IPC connection", {{"error", error.message()}});
      continue;
    }
    backoff.on_success();
    if (!peer_is_same_user(socket)) {
      log::warn(kTarget, "refused an IPC connection from another user");
      continue;
    }
    // Each client runs on its own strand: its request and event halves share the socket.
    auto strand = socket.get_executor();
    auto connection = std::make_shared<ClientConnection>(std::move(socket), loop->context,
                                                         loop->events.subscribe());
    asio::co_spawn(strand, connection->run(), asio::detached);
  }
}

}  // namespace

tl::expected<int, std::string> ipc_socket_listen(const std::filesystem::path& socket_path) {
  if (socket_path.has_parent_path()) {
    if (auto made = local_socket_folder_make_private(socket_path.parent_path()); !made) {
      return tl::unexpected(made.error());
    }
  }
  auto bound = local_socket_bind(socket_path);
  if (!bound) return tl::unexpected(bound.error());
  proto::UniqueFd listener(*bound);
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    return tl::unexpected(fmt::format("listen {}: {}", socket_path.string(), errno_text(errno)));
  }
  return listener.release();
}

tl::expected<void, std::string> ipc_server_start(
    const asio::any_io_executor& executor, const std::filesystem::path& socket_path,
    IpcContext context, IpcEventSender events, const std::shared_ptr<runtime::Watchdog>& watchdog) {
  auto listener = ipc_socket_listen(socket_path);
  if (!listener) return tl::unexpected(listener.error());
  auto strand = asio::make_strand(executor);
  auto acceptor = std::make_shared<Acceptor>(strand);
  boost::system::error_code error;
  acceptor->assign(asio::local::stream_protocol(), *listener, error);
  if (error) {
    ::close(*listener);
    return tl::unexpected(fmt::format("listen {}: {}", socket_path.string(), error.message()));
  }
  log::info(kTarget, "IPC server listening", {{"path", socket_path.string()}});
  auto beat = runtime::watchdog_register(*watchdog, "ipc_accept");
  auto loop = std::make_shared<AcceptLoop>(AcceptLoop{
      executor, std::move(acceptor), std::move(beat), std::move(context), std::move(events)});
  asio::co_spawn(strand, ipc_accept_loop(std::move(loop)), asio::detached);
  return {};
}

}  // namespace orb::daemon
