/*
 * Opens the IPv4 socket that takes incoming TCP transfers, running socket, options, bind and
 * listen in that order and passing the finished descriptor on to a TcpTransferListener. A failing
 * step ends the setup with the errno it left, except the receive buffer size, which may fail
 * without stopping the listener.
 */
#include "orb/share/receive/tcp_transfer_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "orb/log/log.h"
#include "receive/socket_address.h"

namespace orb::share {
namespace {

constexpr std::string_view kConnectionTarget = "orb_mesh::connection";

// The kernel takes the size as an int and caps it at its own maximum without
// complaint; what it refuses is logged and the socket keeps its size.
void set_receive_buffer(int socket, std::size_t requested) {
  // Without the clamp, a request above INT_MAX could come out of the cast as a negative size.
  const int size = static_cast<int>(std::min<std::size_t>(requested, INT_MAX));
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    const std::string error = last_socket_error().message();
    log::debug(kConnectionTarget, "failed to set SO_RCVBUF",
               {{"error", error}, {"requested", requested}});
  }
}

}  // namespace

tl::expected<boost::asio::ip::tcp::endpoint, std::error_code> TcpTransferListener::local_address()
    const {
  // Asks the kernel, so a listener bound to port 0 reports the port it was really given.
  return socket_local_endpoint<boost::asio::ip::tcp::endpoint>(socket_.get());
}

tl::expected<TcpTransferListener, std::error_code> share_bind_tcp_listener(
    const ShareConfig& settings, std::uint16_t port) {
  proto::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return tl::make_unexpected(last_socket_error());

  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return tl::make_unexpected(last_socket_error());
  }
  // Done before listen, because accepted connections inherit the buffer size and TCP settles its
  // window scale during the handshake.
  set_receive_buffer(socket.get(), settings.receive_buffer_size);

  const boost::asio::ip::tcp::endpoint address(boost::asio::ip::address_v4::any(), port);
  if (::bind(socket.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return tl::make_unexpected(last_socket_error());
  }
  if (::listen(socket.get(), kTransferListenBacklog) != 0) {
    return tl::make_unexpected(last_socket_error());
  }
  return TcpTransferListener(std::move(socket));
}

}  // namespace orb::share
