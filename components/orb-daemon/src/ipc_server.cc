#include "orb/daemon/ipc_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <variant>

#include "accept_backoff.h"
#include "line_reader.h"
#include "local_socket_file.h"
#include "orb/daemon/ipc_dispatcher.h"
#include "orb/log/log.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/line_framing.h"
#include "orb/proto/unique_fd.h"
#include "orb/proto/utf8.h"
#include "orb/runtime/watchdog.h"

namespace orb::daemon {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::string_view kTarget = "orb_daemon::ipc::server";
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

ClientEnd read_end(const LinesEnd& end) {
  switch (end.kind) {
    case LinesEnd::Kind::EndOfStream:
      return ClientEnd{};
    case LinesEnd::Kind::TooLong:
      return ClientEnd{true, false, std::string(proto::line_error_text(proto::LineError::TooLong))};
    case LinesEnd::Kind::ReadFailed:
      break;
  }
  return ClientEnd{true, is_disconnect(end.error), end.error.message()};
}

std::string_view command_of(const proto::IpcRequest& request) {
  return std::visit(
      [](const auto& alternative) { return std::decay_t<decltype(alternative)>::kTag; }, request);
}

// A whole line from the client, or word that events are waiting: the connection's loop
// takes these one at a time, in the order they came.
struct EventsWaiting {};
using Turn = std::variant<std::string, EventsWaiting>;

// Hands turns from a connection's helpers to its loop, one at a time. All of them run
// on the connection's strand, so nothing here locks, and a loop that waits is resumed
// right away on the helper's own call (a dispatch within the strand) instead of by a
// further trip through the scheduler, which a request would otherwise pay every time.
class TurnBox {
 public:
  // Waits until the box is empty, then holds `turn`; false, with the turn dropped,
  // once the box is closed.
  asio::awaitable<bool> put(Turn turn) {
    while (held_ && !closed_)
      co_await wait_in(putters_);
    if (closed_) co_return false;
    held_ = std::move(turn);
    if (taker_) {
      Waiting taker = std::move(*taker_);
      taker_.reset();
      asio::dispatch(taker.executor, std::move(taker.handler));
    }
    co_return true;
  }

  // The next turn; nothing once the box is closed and empty.
  asio::awaitable<std::optional<Turn>> take() {
    while (!held_ && !closed_) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](auto handler) { taker_.emplace(waiting(std::move(handler))); },
          asio::use_awaitable);
    }
    std::optional<Turn> turn = std::move(held_);
    held_.reset();
    wake_putters();
    co_return turn;
  }

  // Refuses further turns; a turn already held is still taken.
  void close() {
    closed_ = true;
    if (taker_) {
      Waiting taker = std::move(*taker_);
      taker_.reset();
      asio::post(taker.executor, std::move(taker.handler));
    }
    wake_putters();
  }

 private:
  struct Waiting {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;  // the waiting coroutine's strand
  };

  template <class Handler>
  static Waiting waiting(Handler handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    return Waiting{std::move(handler), std::move(executor)};
  }

  static asio::awaitable<void> wait_in(std::deque<Waiting>& list) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&list](auto handler) { list.push_back(waiting(std::move(handler))); },
        asio::use_awaitable);
  }

  // Posted, not run here: a helper never runs inside the loop's turn.
  void wake_putters() {
    while (!putters_.empty()) {
      Waiting putter = std::move(putters_.front());
      putters_.pop_front();
      asio::post(putter.executor, std::move(putter.handler));
    }
  }

  std::optional<Turn> held_;
  std::optional<Waiting> taker_;
  std::deque<Waiting> putters_;
  bool closed_ = false;
};

// One client. Its loop waits for the next complete request line or for waiting events,
// carries out the one it got to the end (a request is answered and the reply written; a
// write is never cut short) and only then waits again, so no event comes between a
// request and its reply. Two helpers keep their waits open across turns and feed the
// loop through a queue: the reader, whose read of the socket is never cancelled, and
// the event watcher, which only looks whether events wait and takes none, so nothing
// read or received is ever thrown away. All three run on the connection's strand and
// each holds the connection.
class ClientConnection {
 public:
  ClientConnection(Socket socket, IpcContext context, rt::BroadcastReceiver<proto::IpcEvent> events,
                   std::uint64_t id, std::optional<std::string> fault_command)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        events_(std::move(events)),
        id_(id),
        fault_command_(std::move(fault_command)) {}

  // Runs the connection to its end; the coroutine owns the connection.
  static asio::awaitable<void> serve(std::shared_ptr<ClientConnection> self) {
    boost::system::error_code ignored;
    self->socket_.non_blocking(true, ignored);
    const auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(strand, watch_events(self),
                   asio::bind_cancellation_slot(self->stop_watching_.slot(), asio::detached));
    asio::co_spawn(strand, read_lines(self), asio::detached);
    // Whatever a turn throws ends this client alone, with the same clean close.
    ClientEnd end;
    try {
      end = co_await self->run_turns();
    } catch (const std::exception& error) {
      end = ClientEnd{true, false, error.what()};
    } catch (...) {
      end = ClientEnd{true, false, "unknown exception"};
    }
    self->close();
    if (!end.failed) co_return;
    if (end.disconnect) {
      log::debug(kTarget, "IPC client disconnected", {{"client", self->id_}, {"error", end.error}});
    } else {
      log::error(kTarget, "IPC client handler failed",
                 {{"client", self->id_}, {"error", end.error}});
    }
  }

 private:
  asio::awaitable<ClientEnd> run_turns() {
    for (;;) {
      std::optional<Turn> turn = co_await turns_.take();
      if (!turn) co_return std::move(input_end_);
      std::optional<ClientEnd> end;
      if (auto* line = std::get_if<std::string>(&*turn)) {
        end = co_await serve_line(*line);
      } else {
        end = co_await forward_events();
      }
      if (end) co_return std::move(*end);
    }
  }

  // Ends the helpers and the connection. The sending side is shut down first: every
  // line written is in the client's queue already, so it reads them all and then sees
  // the end of the stream.
  void close() {
    closing_ = true;
    turns_.close();
    stop_watching_.emit(asio::cancellation_type::all);
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  // Hands each line to the loop, in order, until the input ends; then records how it
  // ended and closes the queue, so the loop serves the lines still queued and stops.
  static asio::awaitable<void> read_lines(std::shared_ptr<ClientConnection> self) {
    try {
      LineReader reader(self->socket_);
      for (;;) {
        auto line = co_await reader.next();
        if (!line) {
          self->input_end_ = read_end(line.error());
          break;
        }
        const bool taken = co_await self->turns_.put(Turn{std::string(*line)});
        if (!taken) break;  // the loop has ended
      }
    } catch (const std::exception& error) {
      self->input_end_ = ClientEnd{true, false, error.what()};
    }
    self->turns_.close();
  }

  // Tells the loop whenever events wait; the loop takes them itself.
  static asio::awaitable<void> watch_events(std::shared_ptr<ClientConnection> self) {
    try {
      // A close that came before this helper first ran finds it here.
      while (!self->closing_) {
        co_await self->events_.ready();
        const bool taken = co_await self->turns_.put(Turn{EventsWaiting{}});
        if (!taken) co_return;
      }
    } catch (const std::exception& error) {
      // Cancelled, when the connection is closing; anything else ends the connection.
      if (!self->closing_) {
        self->input_end_ = ClientEnd{true, false, error.what()};
        self->turns_.close();
      }
    }
  }

  // Serves one request line to the end, reply written; an end of the connection when
  // the line cannot be served.
  asio::awaitable<std::optional<ClientEnd>> serve_line(const std::string& line) {
    if (!proto::utf8_is_valid(line)) {
      co_return ClientEnd{true, false, std::string(kInvalidUtf8)};
    }
    proto::IpcResponse response;
    if (auto request = proto::ipc_request_from_json(line); !request) {
      response = proto::ipc_error_response("invalid request: " + request.error().display());
    } else {
      if (fault_command_ && command_of(*request) == *fault_command_) {
        throw std::runtime_error("test fault in the handler of " + *fault_command_);
      }
      response = co_await ipc_handle_request(std::move(*request), context_);
    }
    std::optional<ClientEnd> end = co_await write_line(proto::daemon_response_line(response));
    co_return end;
  }

  // Writes the one event waiting (or the resync that stands for those lost); nothing
  // when the watcher's word is stale.
  asio::awaitable<std::optional<ClientEnd>> forward_events() {
    auto event = events_.try_recv_shared();
    if (!event) {
      switch (event.error().kind) {
        case rt::BroadcastRecvError::Kind::Empty:
          co_return std::nullopt;
        case rt::BroadcastRecvError::Kind::Closed:
          co_return ClientEnd{};
        case rt::BroadcastRecvError::Kind::Lagged:
          break;
      }
      log::warn(kTarget, "IPC client event forward lagged", {{"skipped", event.error().missed}});
      std::optional<ClientEnd> end = co_await write_line(
          proto::daemon_event_line(proto::IpcEvent{proto::ipc_event::Resync{}}));
      co_return end;
    }
    // Encoded by the first client that writes it; every other client writes the same line.
    const std::string& line = (*event)->derived<std::string>(
        [](const proto::IpcEvent& value) { return proto::daemon_event_line(value); });
    std::optional<ClientEnd> end = co_await write_line(line);
    co_return end;
  }

  asio::awaitable<std::optional<ClientEnd>> write_line(const std::string& line) {
    boost::system::error_code error;
    // Most lines fit into the socket at once: writing them here, without a round through
    // the scheduler, saves a thread hand-over per reply. What does not fit goes out
    // asynchronously, to the last byte: nothing cancels this write.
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
  const std::uint64_t id_;
  const std::optional<std::string> fault_command_;
  TurnBox turns_;
  ClientEnd input_end_;  // how the reader's input ended, once it has
  asio::cancellation_signal stop_watching_;
  bool closing_ = false;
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
  std::optional<std::string> fault_command;
  std::uint64_t next_client_id = 1;
};

// Beats on the ping interval beside the accept, which it never disturbs, so a
// heartbeat cannot cancel a connection in progress.
asio::awaitable<void> ipc_heartbeat(std::shared_ptr<AcceptLoop> loop) {
  rt::PeriodicTimer ticks(loop->beat.clock(), runtime::heartbeat_interval());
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
    // Each client runs on its own strand, where its loop and helpers share the socket.
    auto strand = socket.get_executor();
    auto connection = std::make_shared<ClientConnection>(
        std::move(socket), loop->context, loop->events.subscribe(), loop->next_client_id++,
        loop->fault_command);
    asio::co_spawn(strand, ClientConnection::serve(std::move(connection)), asio::detached);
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
    IpcContext context, IpcEventSender events, const std::shared_ptr<runtime::Watchdog>& watchdog,
    std::optional<std::string> fault_command) {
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
  auto loop = std::make_shared<AcceptLoop>(AcceptLoop{executor, std::move(acceptor),
                                                      std::move(beat), std::move(context),
                                                      std::move(events), std::move(fault_command)});
  asio::co_spawn(strand, ipc_accept_loop(std::move(loop)), asio::detached);
  return {};
}

}  // namespace orb::daemon
