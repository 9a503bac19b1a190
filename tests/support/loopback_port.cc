#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "orb/proto/unique_fd.h"

namespace orb::test {

tl::expected<std::uint16_t, std::string> closed_loopback_port() {
  orb::proto::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return tl::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return tl::unexpected(fmt::format("binding 127.0.0.1:0: {}", std::strerror(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return tl::unexpected(fmt::format("getsockname: {}", std::strerror(errno)));
  }
  return ntohs(address.sin_port);
}

}  // namespace orb::test
