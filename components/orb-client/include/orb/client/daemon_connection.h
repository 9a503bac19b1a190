// A client's side of the service's local socket: one JSON request per line out, one
// {"kind","data"} message per line back. A socket counts only when its folder
// is ours (owned by us, mode 0700) and the process listening on it runs as our user,
// so that nothing typed here (a password above all) reaches a socket another user
// planted. When nothing of ours answers, the service is started once and asked again.
//
// Reads are blocking with an optional deadline; a connection is used by one caller at
// a time and closed when it is dropped. Partly read lines stay buffered between calls,
// so two messages that arrived in one read come back one per call.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/client/client_error.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/ipc_request.h"
#include "orb/proto/paths.h"
#include "orb/proto/unique_fd.h"

namespace orb::client {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What connecting takes from the program's environment, which its start reads once.
struct ConnectOptions {
  // VELTRINO_NO_AUTOSPAWN set, to any value (empty too): the service is never started.
  bool no_autospawn = false;
  // PATH, searched for the service when none is beside this program.
  std::optional<std::string> path_variable;
  // The data directory and runtime folder the socket is found from.
  proto::PathsEnvironment paths;
};

ConnectOptions connect_options_read(const proto::EnvironmentLookup& lookup);

class DaemonConnection {
 public:
  explicit DaemonConnection(proto::UniqueFd socket) : socket_(std::move(socket)) {}
  DaemonConnection(DaemonConnection&&) noexcept = default;
  DaemonConnection& operator=(DaemonConnection&&) noexcept = default;

  int fd() const { return socket_.get(); }
  // The socket itself, for a caller that reads and writes it on its own (nothing may
  // have been read through this connection yet).
  proto::UniqueFd release_socket() && { return std::move(socket_); }

  // The whole text, then nothing more: partial writes are continued.
  tl::expected<void, ClientError> write_all(std::string_view bytes);
  // The next line without its line feed; "daemon closed connection" at the end.
  tl::expected<std::string, ClientError> read_line(Deadline deadline = std::nullopt);

 private:
  static constexpr std::size_t kReadBufferBytes = 8192;
  proto::UniqueFd socket_;
  std::string buffered_;
};

// Whether a folder may hold the service's socket: a folder (not a link to one) owned by
// this user with mode 0700.
bool socket_folder_is_ours(const std::filesystem::path& folder);

// One attempt at the socket of the environment's data directory; every failure to reach
// a socket of ours is DaemonNotRunning.
tl::expected<DaemonConnection, ClientError> cli_ipc_pipe_connect(
    const proto::PathsEnvironment& environment);
// The same attempt at a given socket path.
tl::expected<DaemonConnection, ClientError> cli_ipc_pipe_connect_to(
    const std::filesystem::path& socket);

// One attempt, then (when nothing answered) the auto-start and one more attempt.
tl::expected<DaemonConnection, ClientError> cli_ipc_connect(const ConnectOptions& options);

// The request as one compact JSON line and its line feed, built in one allocation large
// enough that no copy of a password is left behind in a dropped buffer. The caller
// wipes it (explicit_bzero) once written.
std::string cli_ipc_request_line(const proto::IpcRequest& request);

// The request as one compact JSON line. No reply is read.
tl::expected<void, ClientError> cli_ipc_write_request(DaemonConnection& connection,
                                                      const proto::IpcRequest& request);
// Writes the request and returns the first response that follows; events before it
// are dropped.
tl::expected<proto::IpcResponse, ClientError> cli_ipc_send_request(
    DaemonConnection& connection, const proto::IpcRequest& request);
// The next message, response or event. Past the deadline: TimedOut.
tl::expected<proto::DaemonMessage, ClientError> cli_ipc_read_response(
    DaemonConnection& connection, Deadline deadline = std::nullopt);

}  // namespace orb::client
