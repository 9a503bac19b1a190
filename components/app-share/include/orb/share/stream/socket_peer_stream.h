// A PeerStream over a connected stream socket: a TCP connection to a peer, or a
// Unix socket (the loopback form tests and benchmarks use). The stream owns the
// socket. An orderly end from the peer reads as 0 bytes; system errors keep their
// kind (a reset connection is ConnectionReset, a write after the peer left is
// BrokenPipe; writes never raise SIGPIPE). Flushing has nothing to do: every write
// has reached the kernel when it completes, so a write that does not wait is whole.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "orb/share/transfer/byte_stream.h"

namespace orb::share {

// The IoError of a socket operation's error code.
proto::IoError io_error_from_socket(const boost::system::error_code& error);

template <class Protocol>
class SocketPeerStream final : public PeerStream {
 public:
  using Socket = typename Protocol::socket;

  explicit SocketPeerStream(Socket socket);

  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> destination) override;
  boost::asio::awaitable<IoResult<std::size_t>> write(
      std::span<const std::uint8_t> source) override;
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> destination) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // One sendmsg of both parts.
  boost::asio::awaitable<IoResult<std::size_t>> write_gather(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override;
  // One non-blocking sendmsg of both parts.
  IoResult<std::optional<std::size_t>> try_write_gather(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

using TcpPeerStream = SocketPeerStream<boost::asio::ip::tcp>;
using LocalPeerStream = SocketPeerStream<boost::asio::local::stream_protocol>;

extern template class SocketPeerStream<boost::asio::ip::tcp>;
extern template class SocketPeerStream<boost::asio::local::stream_protocol>;

}  // namespace orb::share
