// Reading and writing the socket addresses of the transfer listeners, which are raw
// descriptors until the accept loops take them over.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace orb::share {

inline std::error_code last_socket_error() {
  return {errno, std::system_category()};
}

// The address a socket is bound to, as an Asio endpoint of the socket's protocol.
template <class Endpoint>
tl::expected<Endpoint, std::error_code> socket_local_endpoint(int socket) {
  Endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(socket, endpoint.data(), &length) != 0) {
    return tl::make_unexpected(last_socket_error());
  }
  endpoint.resize(length);
  return endpoint;
}

// "0.0.0.0:40123": IPv4 address and port, the form log fields carry.
template <class Endpoint>
std::string socket_address_text(const Endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace orb::share
