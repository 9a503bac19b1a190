// The desktop program's connection to the service's socket, on Asio: the connect runs on
// a blocking pool (a full backlog waits there, as the socket stands for "every instance
// busy"), with the same private-folder and listener-uid checks as every other client,
// and the descriptor then belongs to an Asio socket on the caller's executor.
//
// A connection serves one exchange at a time, because replies carry no request id:
// whoever shares one holds a lock from the write of the request to the read of its reply.
// After a failed exchange its place in the stream is unknown: drop it. Dropping it closes
// the socket and sends nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <tl/expected.hpp>

#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/paths.h"

namespace orb::client {

struct GuiIpcError {
  enum class Kind { NotRunning, Io, Protocol };
  Kind kind = Kind::NotRunning;
  // Io: the system's description of the error; Protocol: the reason.
  std::string text;

  static GuiIpcError not_running() { return {Kind::NotRunning, {}}; }
  static GuiIpcError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static GuiIpcError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

  // "veltrino daemon is not running", "IPC error: {}", "invalid response from daemon: {}".
  std::string display() const;
  bool operator==(const GuiIpcError&) const = default;
};

class GuiIpcConnection {
 public:
  explicit GuiIpcConnection(boost::asio::local::stream_protocol::socket socket)
      : socket_(std::move(socket)) {}
  GuiIpcConnection(GuiIpcConnection&&) noexcept = default;
  GuiIpcConnection& operator=(GuiIpcConnection&&) noexcept = default;

  // The next line without its line feed. End of stream before the line's first byte is
  // "daemon closed connection"; a last line without a line feed is returned as a line;
  // bytes that are not UTF-8 are Io.
  boost::asio::awaitable<tl::expected<std::string, GuiIpcError>> read_line();
  // The next message, response or event; a line that is not one is "invalid JSON: {}".
  boost::asio::awaitable<tl::expected<proto::DaemonMessage, GuiIpcError>> read_message();
  boost::asio::awaitable<tl::expected<void, GuiIpcError>> write_all(std::string_view bytes);

  // Ends every pending operation on the socket (they fail with Io).
  void close();

 private:
  static constexpr std::size_t kReadBufferBytes = 8192;
  boost::asio::local::stream_protocol::socket socket_;
  std::string buffered_;
  bool ended_ = false;
};

// One attempt at the socket of the environment's data directory, resumed on the
// caller's executor. Every failure to reach a socket of ours is NotRunning; a socket
// path too long for the system is Protocol "invalid socket path: {}".
boost::asio::awaitable<tl::expected<GuiIpcConnection, GuiIpcError>> gui_ipc_connect(
    boost::asio::thread_pool& blocking, proto::PathsEnvironment paths);

// Writes the request as one line (wiped afterwards: it may hold a password) and returns
// the first response after it, whatever its variant; events before it are dropped.
boost::asio::awaitable<tl::expected<proto::IpcResponse, GuiIpcError>> gui_ipc_roundtrip(
    GuiIpcConnection& connection, const proto::IpcRequest& request);

}  // namespace orb::client
