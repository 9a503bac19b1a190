// Socket buffer sizes, clamped to what setsockopt can carry.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/net/socket_buffers.h"

namespace orb::mesh {
namespace {

void set_buffer(int socket, int option, std::size_t requested, std::string_view failure) {
  // The option is passed as an int, so a larger request is cut to INT_MAX instead of wrapping to a
  // negative value.
  const int value = static_cast<int>(std::min<std::size_t>(requested, INT_MAX));
  if (::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) != 0) {
    // errno is read right after the failing call, before logging can overwrite it.
    const std::string error = std::error_code(errno, std::system_category()).message();
    log::debug(kConnectionLogTarget, failure, {{"error", error}, {"requested", requested}});
  }
}

}  // namespace

void mesh_set_socket_buffers(std::optional<std::size_t> send_size,
                             std::optional<std::size_t> receive_size, int socket) {
  // An unset size leaves the system's own buffer size in place, and a failure on one buffer does
  // not stop the other.
  if (send_size) set_buffer(socket, SO_SNDBUF, *send_size, "failed to set SO_SNDBUF");
  if (receive_size) set_buffer(socket, SO_RCVBUF, *receive_size, "failed to set SO_RCVBUF");
}

}  // namespace orb::mesh
