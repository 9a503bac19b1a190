// Kernel buffer sizes for a transfer socket (TCP or UDP). A size the system refuses is
// logged and ignored: a socket with default buffers still works, only slower, so no
// caller ever fails over it.
#pragma once

#include <cstddef>
#include <optional>

namespace orb::mesh {

// What to ask for; none keeps the system's default.
struct SocketBufferSizes {
  std::optional<std::size_t> send;
  std::optional<std::size_t> receive;
  bool operator==(const SocketBufferSizes&) const = default;
};

// Sets SO_SNDBUF and SO_RCVBUF on `socket` (a descriptor). setsockopt takes an int, so
// a size beyond INT_MAX asks for INT_MAX (the kernel caps it further) rather than
// wrapping to a tiny or negative value. A refusal logs DEBUG "failed to set SO_SNDBUF" or
// "failed to set SO_RCVBUF" {error, requested}.
void mesh_set_socket_buffers(std::optional<std::size_t> send_size,
                             std::optional<std::size_t> receive_size, int socket);

}  // namespace orb::mesh
