/*
 * Speaks the service's line protocol in Asio coroutines, so that waiting for the socket suspends
 * the coroutine and leaves its thread free. gui_ipc_connect makes the blocking connect on a thread
 * pool and moves the descriptor into an Asio socket; gui_ipc_roundtrip then writes one request and
 * reads messages until a response comes. Reads share buffered_ and ended_, and the first response
 * is taken as the answer, so roundtrips on one connection must follow one another.
 */
#include "orb/client/gui_ipc_connection.h"

#include <string.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "orb/client/daemon_connection.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/unicode_whitespace.h"
#include "orb/proto/utf8.h"
#include "orb/rt/blocking.h"

namespace orb::client {
namespace {

namespace asio = boost::asio;
// Errors come back as the first tuple element instead of being thrown, so each co_await with this
// token has to check them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kClosed = "daemon closed connection";

}  // namespace

std::string GuiIpcError::display() const {
  switch (kind) {
    case Kind::NotRunning:
      return "veltrino daemon is not running";
    case Kind::Io:
      return "IPC error: " + text;
    case Kind::Protocol:
      return "invalid response from daemon: " + text;
  }
  return {};
}

// Gives the next line without its line feed. If the service sends "a\nb" and closes, the calls
// give "a", then "b", then the closed error.
asio::awaitable<tl::expected<std::string, GuiIpcError>> GuiIpcConnection::read_line() {
  std::size_t scanned = 0;
  // The array lives in the coroutine's frame, so it stays valid while a read is suspended.
  std::array<char, kReadBufferBytes> chunk;
  while (true) {
    if (auto end = buffered_.find('\n', scanned); end != std::string::npos) {
      std::string line = buffered_.substr(0, end + 1);
      buffered_.erase(0, end + 1);
      if (!proto::utf8_is_valid(line)) co_return tl::unexpected(GuiIpcError::io("stream did not contain valid UTF-8"));
      line.pop_back();
      co_return line;
    }
    // Looked at only after the search, so complete lines that came before the end are handed out
    // first. ended_ stays set, and later calls no longer read the socket.
    if (ended_) {
      if (buffered_.empty()) co_return tl::unexpected(GuiIpcError::protocol(std::string(kClosed)));
      // The last line, without its line feed, counts as a line.
      std::string line = std::exchange(buffered_, {});
      if (!proto::utf8_is_valid(line)) co_return tl::unexpected(GuiIpcError::io("stream did not contain valid UTF-8"));
      co_return line;
    }
    scanned = buffered_.size();
    auto read = co_await socket_.async_read_some(asio::buffer(chunk), kTuple);
    const boost::system::error_code error = std::get<0>(read);
    // Appended before the error is looked at, so bytes reported along with an error are kept.
    buffered_.append(chunk.data(), std::get<1>(read));
    if (error == asio::error::eof || error == asio::error::connection_reset) {
      // A service that closed while our request lay unread resets the connection: it
      // closed it, all the same.
      ended_ = true;
    } else if (error) {
      co_return tl::unexpected(GuiIpcError::io(error.message()));
    }
  }
}

asio::awaitable<tl::expected<proto::DaemonMessage, GuiIpcError>> GuiIpcConnection::read_message() {
  auto line = co_await read_line();
  if (!line) co_return tl::unexpected(line.error());
  auto message = proto::daemon_message_from_json(proto::trim_unicode_whitespace(*line));
  if (!message) co_return tl::unexpected(GuiIpcError::protocol("invalid JSON: " + message.error().display()));
  co_return std::move(*message);
}

// bytes is only a view: the caller must keep its memory alive and unchanged until this coroutine
// finishes. async_write itself goes on over partial writes until all is sent or an error stops it.
asio::awaitable<tl::expected<void, GuiIpcError>> GuiIpcConnection::write_all(std::string_view bytes) {
  auto outcome = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (std::get<0>(outcome)) co_return tl::unexpected(GuiIpcError::io(std::get<0>(outcome).message()));
  if (std::get<1>(outcome) != bytes.size()) co_return tl::unexpected(GuiIpcError::io("failed to write whole buffer"));
  co_return tl::expected<void, GuiIpcError>{};
}

void GuiIpcConnection::close() {
  boost::system::error_code ignored;
  // The overload with an error_code keeps a failed close from throwing.
  socket_.close(ignored);
}

asio::awaitable<tl::expected<GuiIpcConnection, GuiIpcError>> gui_ipc_connect(asio::thread_pool& blocking,
                                                                             proto::PathsEnvironment paths) {
  // A blocking connect waits while the listener's backlog is full; Asio's async connect
  // would take the socket's EAGAIN for "in progress" instead.
  auto attempt = [paths = std::move(paths)]() -> tl::expected<proto::UniqueFd, ClientError> {
    // This runs on a pool thread and owns its copy of paths. Only the descriptor is taken out of
    // the connection; nothing has been read yet, so no buffered bytes are lost.
    auto connection = cli_ipc_pipe_connect(paths);
    if (!connection) return tl::unexpected(connection.error());
    return std::move(*connection).release_socket();
  };
  auto pool_failed = [](const rt::BlockingError& error) { return ClientError::io_text(error.display()); };
  auto connected = co_await rt::run_blocking(blocking, std::move(attempt), pool_failed);
  if (!connected) {
    // A Protocol failure, such as a socket path that is too long, keeps its text. Everything else,
    // a failed pool run included, is reported as not running.
    if (connected.error().kind == ClientError::Kind::Protocol)
      co_return tl::unexpected(GuiIpcError::protocol(connected.error().text));
    co_return tl::unexpected(GuiIpcError::not_running());
  }
  // The socket is bound to the executor of the awaiting coroutine, not to the pool that made the
  // connect.
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.assign(asio::local::stream_protocol(), connected->get(), error);
  // If assign fails, connected still owns the descriptor. Ownership is given up only after
  // success, so the descriptor has exactly one owner at each step and is not closed twice.
  if (error) co_return tl::unexpected(GuiIpcError::not_running());
  (void)connected->release();
  co_return GuiIpcConnection(std::move(socket));
}

asio::awaitable<tl::expected<proto::IpcResponse, GuiIpcError>> gui_ipc_roundtrip(GuiIpcConnection& connection,
                                                                               const proto::IpcRequest& request) {
  // The line is a local of this coroutine and so outlives the write, which sees it only as a view.
  std::string line = cli_ipc_request_line(request);
  auto written = co_await connection.write_all(line);
  // The line may hold a password: it is wiped whatever the outcome.
  explicit_bzero(line.data(), line.size());
  if (!written) co_return tl::unexpected(written.error());
  while (true) {
    auto message = co_await connection.read_message();
    if (!message) co_return tl::unexpected(message.error());
    // Messages of other kinds are dropped while the response is awaited.
    if (auto* response = std::get_if<proto::IpcResponse>(&message->data)) co_return std::move(*response);
  }
}

}  // namespace orb::client
