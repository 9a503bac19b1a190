/*
 * Carries requests to the service and messages back over a Unix stream socket, one JSON message
 * per line, blocking the calling thread. cli_ipc_connect tries to connect, has the service started
 * if it is not running, and tries once more. Each attempt goes through cli_ipc_pipe_connect_to,
 * which checks the socket's folder before connecting and the listener's user after. On an open
 * connection cli_ipc_send_request writes one line and reads until a response comes. Bytes received
 * beyond a line feed stay in the connection's buffer, so all reading has to go through the same
 * DaemonConnection.
 */
#include "orb/client/daemon_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orb/client/daemon_autostart.h"
#include "orb/log/log.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/paths.h"
#include "orb/proto/unicode_whitespace.h"

namespace orb::client {
namespace {

constexpr std::string_view kTarget = "veltrino_cli::ipc";

// Turns a deadline into poll's timeout: none gives -1, a wait without limit, and one already past
// gives 0, a single look. Fractions are cut off, so 0.9 ms left also gives 0. The cap of 1 << 30
// ms, about 12 days, keeps the result within an int.
int milliseconds_until(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

tl::expected<proto::DaemonMessage, ClientError> decode_line(std::string_view line) {
  auto message = proto::daemon_message_from_json(proto::trim_unicode_whitespace(line));
  if (!message) {
    return tl::unexpected(
        ClientError::protocol("invalid JSON from daemon: " + message.error().display()));
  }
  return std::move(*message);
}

}  // namespace

tl::expected<void, ClientError> DaemonConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL a peer that has
    // closed would raise SIGPIPE, which by default ends the process; with it the call fails with
    // EPIPE.
    const ssize_t written = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(ClientError::io(errno));
    }
    if (written == 0) return tl::unexpected(ClientError::io_text("write zero"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Gives the next line without its line feed. The buffer is searched before the socket is polled,
// so a line already received is returned even when the deadline has passed. After a timeout the
// partial line stays in buffered_ and a later call goes on from there.
tl::expected<std::string, ClientError> DaemonConnection::read_line(Deadline deadline) {
  std::size_t scanned = 0;
  while (true) {
    if (auto end = buffered_.find('\n', scanned); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // Everything up to here holds no line feed, so the next search begins at the new bytes and a
    // long line is not scanned again with every chunk.
    scanned = buffered_.size();
    pollfd ready{socket_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, milliseconds_until(deadline));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(ClientError::io(errno));
    }
    if (polled == 0) return tl::unexpected(ClientError::timed_out());
    char chunk[kReadBufferBytes];
    const ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (got < 0) {
      // Both cases go back to poll, whose timeout is worked out anew from the deadline, so retries
      // do not lengthen the wait.
      if (errno == EINTR || errno == EAGAIN) continue;
      // The service closed while our request lay unread: it closed the connection.
      if (errno == ECONNRESET)
        return tl::unexpected(ClientError::protocol("daemon closed connection"));
      return tl::unexpected(ClientError::io(errno));
    }
    // At end of stream a partial line left in buffered_ is not returned; the caller gets the
    // error.
    if (got == 0) return tl::unexpected(ClientError::protocol("daemon closed connection"));
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

// lstat does not follow a link, so a symlink in the folder's place fails S_ISDIR. The mask 07777
// takes in the setuid, setgid and sticky bits: mode 02700 is refused just as 0755 is.
bool socket_folder_is_ours(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

tl::expected<DaemonConnection, ClientError> cli_ipc_pipe_connect_to(
    const std::filesystem::path& socket_path) {
  if (!socket_folder_is_ours(socket_path.parent_path())) {
    log::debug(kTarget, "socket folder is not private to this user; not connecting",
               {{"folder", socket_path.parent_path().string()}});
    return tl::unexpected(ClientError::daemon_not_running());
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  // The path needs room for its terminating zero: with Linux's 108 bytes, a path of 107 fits and
  // one of 108 is refused. The error is Protocol, not DaemonNotRunning, so cli_ipc_connect returns
  // it without trying to start a service.
  if (text.size() >= sizeof address.sun_path) {
    return tl::unexpected(ClientError::protocol("invalid socket path: the path is longer than " +
                                                std::to_string(sizeof address.sun_path - 1) +
                                                " bytes"));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  proto::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(ClientError::daemon_not_running());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    // A full backlog (EAGAIN) is waited out only by the service; a client gives up.
    return tl::unexpected(ClientError::daemon_not_running());
  }
  // The kernel tells which user is on the other end. The check has to come before the connection
  // is handed out, since a request may carry a password.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    log::warn(kTarget, "the socket's listener runs as another user; not using it",
              {{"socket", text}, {"uid", static_cast<std::uint64_t>(peer.uid)}});
    return tl::unexpected(ClientError::daemon_not_running());
  }
  return DaemonConnection(std::move(fd));
}

ConnectOptions connect_options_read(const proto::EnvironmentLookup& lookup) {
  ConnectOptions options;
  // Presence decides, not the value: a variable set to an empty string also forbids the start.
  options.no_autospawn = lookup(kNoAutospawnVariable).has_value();
  if (auto path = lookup("PATH")) options.path_variable = std::string(*path);
  options.paths = proto::paths_environment_read(lookup);
  return options;
}

tl::expected<DaemonConnection, ClientError> cli_ipc_pipe_connect(
    const proto::PathsEnvironment& environment) {
  return cli_ipc_pipe_connect_to(proto::paths_socket_path(environment));
}

tl::expected<DaemonConnection, ClientError> cli_ipc_connect(const ConnectOptions& options) {
  auto first = cli_ipc_pipe_connect(options.paths);
  // Only DaemonNotRunning leads to a start; success and other failures go straight back. After a
  // start the connect is made again, because cli_ensure_daemon keeps no connection.
  if (first || first.error().kind != ClientError::Kind::DaemonNotRunning) return first;
  if (!cli_ensure_daemon(options)) return tl::unexpected(ClientError::daemon_not_running());
  return cli_ipc_pipe_connect(options.paths);
}

std::string cli_ipc_request_line(const proto::IpcRequest& request) {
  // Room for the longest escaping of a password up front, so the line never grows
  // into a new buffer and leaves a copy in the old one.
  std::size_t room = 1024;
  std::visit(
      [&room](const auto& r) {
        if constexpr (requires {
                        r.password;
                        r.email;
                      })
          room += 6 * (r.password.size() + r.email.size());
      },
      request);
  std::string line;
  line.reserve(room);
  proto::ipc_request_to_json(line, request);
  line.push_back('\n');
  return line;
}

tl::expected<void, ClientError> cli_ipc_write_request(DaemonConnection& connection,
                                                      const proto::IpcRequest& request) {
  std::string line = cli_ipc_request_line(request);
  auto written = connection.write_all(line);
  // The line may hold a password: it is wiped whatever the outcome.
  explicit_bzero(line.data(), line.size());
  return written;
}

tl::expected<proto::IpcResponse, ClientError> cli_ipc_send_request(
    DaemonConnection& connection, const proto::IpcRequest& request) {
  if (auto written = cli_ipc_write_request(connection, request); !written) {
    // A service that closed before our request arrived is a closed connection, not a
    // broken pipe: what it left unread says so.
    auto rest = connection.read_line(std::chrono::steady_clock::now());
    // A deadline of now makes that read look once without waiting. Only a Protocol failure, the
    // closed connection, replaces the write error; a complete line or a timeout leaves the write
    // error standing.
    if (!rest && rest.error().kind == ClientError::Kind::Protocol)
      return tl::unexpected(rest.error());
    return tl::unexpected(written.error());
  }
  while (true) {
    auto message = cli_ipc_read_response(connection);
    if (!message) return tl::unexpected(message.error());
    // A message that is not a response is dropped here, so events that arrive before the reply do
    // not reach this caller.
    if (auto* response = std::get_if<proto::IpcResponse>(&message->data))
      return std::move(*response);
  }
}

tl::expected<proto::DaemonMessage, ClientError> cli_ipc_read_response(DaemonConnection& connection,
                                                                      Deadline deadline) {
  auto line = connection.read_line(deadline);
  if (!line) return tl::unexpected(line.error());
  return decode_line(*line);
}

}  // namespace orb::client
