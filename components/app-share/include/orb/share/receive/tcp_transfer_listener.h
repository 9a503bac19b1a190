// The TCP listener on which peers open byte-stream transfers to this device. It is
// bound when the share module is built and only listens until the module's start hands
// it to the accept loop (which takes the descriptor with `release`). Dropping it closes
// the socket and frees the port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <system_error>
#include <tl/expected.hpp>

#include "orb/proto/unique_fd.h"
#include "orb/share/core/share_config.h"

namespace orb::share {

inline constexpr int kTransferListenBacklog = 1024;

class TcpTransferListener {
 public:
  explicit TcpTransferListener(proto::UniqueFd socket) : socket_(std::move(socket)) {}

  // The bound address; fails only when the system cannot report it.
  tl::expected<boost::asio::ip::tcp::endpoint, std::error_code> local_address() const;
  int native_handle() const { return socket_.get(); }
  // Hands the listening descriptor over; the listener holds nothing afterwards.
  proto::UniqueFd release() { return std::move(socket_); }

 private:
  proto::UniqueFd socket_;
};

// An IPv4 TCP listener on 0.0.0.0 and `port` (0 lets the system choose): address reuse
// on, the receive buffer set to the settings' size (a refusal is logged at debug level
// and otherwise ignored; the send buffer keeps the system default), backlog 1024,
// non-blocking and close-on-exec. Fails with the system's error, the socket closed.
tl::expected<TcpTransferListener, std::error_code> share_bind_tcp_listener(
    const ShareConfig& settings, std::uint16_t port);

}  // namespace orb::share
