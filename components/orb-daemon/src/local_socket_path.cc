/*
 * Turns a filesystem path into a Unix stream endpoint, or into a text saying why there can be
 * none. The checks go from empty to NUL to length, and the endpoint is built only once all three
 * have passed.
 */
#include "local_socket_path.h"

#include <fmt/format.h>
#include <sys/un.h>

namespace orb::daemon {

// A sun_path holds 108 bytes including the terminating NUL.
constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

tl::expected<boost::asio::local::stream_protocol::endpoint, std::string> local_socket_endpoint(
    const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return tl::unexpected(std::string("the path is empty"));
  if (text.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("the path contains a NUL byte"));
  }
  // Asio's endpoint constructor throws on a name that is too long, so the length is tested first
  // to keep the failure a returned text.
  if (text.size() > kMaxSocketPathBytes) {
    return tl::unexpected(fmt::format("the path is {} bytes long; a socket path holds at most {}",
                                      text.size(), kMaxSocketPathBytes));
  }
  return boost::asio::local::stream_protocol::endpoint(text);
}

}  // namespace orb::daemon
