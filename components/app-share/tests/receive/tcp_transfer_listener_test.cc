/*
 * Binds listeners through share_bind_tcp_listener and checks them from two sides: what the
 * listener reports and what the kernel says about its descriptor. Sockets made by occupy supply a
 * baseline for options, a free port number, or the competitor that makes a bind fail. Port 0 lets
 * the system choose, so no test depends on a fixed number.
 */
#include "orb/share/receive/tcp_transfer_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "socket_probe.h"

namespace orb::share {
namespace {

using testing::bound_address;
using testing::occupy;
using testing::socket_option;

// What the kernel reports for a receive buffer asked for at `requested`: the request
// capped at net.core.rmem_max, doubled for its bookkeeping.
int reported_receive_buffer(std::size_t requested) {
  std::ifstream limit_file("/proc/sys/net/core/rmem_max");
  std::size_t limit = 0;
  limit_file >> limit;
  // With a limit of 212992, a request for 1000000 is expected to read back as 425984. If the limit
  // can't be read, it stays 0 and so does the expectation.
  return static_cast<int>(2 * std::min(requested, limit));
}

TEST(TcpTransferListener, ListensOnAllInterfacesWithTheTransferSocketOptions) {
  const ShareConfig settings;
  auto listener = share_bind_tcp_listener(settings, 0);
  ASSERT_TRUE(listener) << listener.error().message();
  const int socket = listener->native_handle();

  const auto bound = bound_address(socket);
  EXPECT_EQ(bound.address, "0.0.0.0");
  EXPECT_NE(bound.port, 0);
  const auto reported = listener->local_address();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->port(), bound.port);

  EXPECT_EQ(socket_option(socket, SO_TYPE), SOCK_STREAM);
  EXPECT_EQ(socket_option(socket, SO_ACCEPTCONN), 1);
  EXPECT_EQ(socket_option(socket, SO_REUSEADDR), 1);
  EXPECT_EQ(socket_option(socket, SO_RCVBUF),
            reported_receive_buffer(ShareConfig::kDefaultReceiveBufferSize));
  // A socket with no send buffer setting of its own gives the system default, which the listener
  // has to match.
  const auto plain = occupy(SOCK_STREAM, 0);
  EXPECT_EQ(socket_option(socket, SO_SNDBUF), socket_option(plain.socket.get(), SO_SNDBUF));
  EXPECT_TRUE(::fcntl(socket, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC);
}

TEST(TcpTransferListener, BindsTheRequestedPortAndFreesItWhenDropped) {
  std::uint16_t port = 0;
  {
    // The probe closes at the end of this block; otherwise it would still hold the port the
    // listener is about to request.
    const auto probe = occupy(SOCK_STREAM, 0);
    port = bound_address(probe.socket.get()).port;
  }
  {
    auto listener = share_bind_tcp_listener(ShareConfig{}, port);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(bound_address(listener->native_handle()).port, port);
    EXPECT_EQ(occupy(SOCK_STREAM, port).error, EADDRINUSE);
  }
  EXPECT_EQ(occupy(SOCK_STREAM, port).error, 0);
}

TEST(TcpTransferListener, TakenPortFailsWithTheSystemErrorAndLeavesNoSocket) {
  const auto occupant = occupy(SOCK_STREAM, 0);
  const std::uint16_t port = bound_address(occupant.socket.get()).port;

  // Counted after the occupant is open, so only a descriptor left behind by the failed bind can
  // change the second count.
  const std::size_t descriptors_before = testing::open_descriptor_count();
  const auto listener = share_bind_tcp_listener(ShareConfig{}, port);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_EQ(testing::open_descriptor_count(), descriptors_before);
}

TEST(TcpTransferListener, ReleaseHandsTheListeningSocketOver) {
  proto::UniqueFd socket;
  std::uint16_t port = 0;
  {
    auto listener = share_bind_tcp_listener(ShareConfig{}, 0);
    ASSERT_TRUE(listener);
    port = bound_address(listener->native_handle()).port;
    socket = listener->release();
    // The emptied listener can no longer name an address, and its destruction at the end of this
    // block must not close the descriptor now owned by socket.
    EXPECT_FALSE(listener->local_address());
  }
  EXPECT_EQ(bound_address(socket.get()).port, port);
  EXPECT_EQ(socket_option(socket.get(), SO_ACCEPTCONN), 1);
}

}  // namespace
}  // namespace orb::share
