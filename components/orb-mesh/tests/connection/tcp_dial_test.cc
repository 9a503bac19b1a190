// Dialing one TCP address over loopback: the socket's family and options, the system's
// text for a refused connection, and no descriptor left behind by a failed dial. The
// time limit needs a peer that never answers, which only the test LAN offers (see the
// LAN tests of the connection strategy).
#include "orb/mesh/connection/tcp_dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "connection_fixture.h"
#include "orb/rt/clock.h"
#include "support/loopback_port.h"
#include "support/open_descriptors.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::tcp;

TEST(MeshTcpConnect, SocketOfTheAddressFamilyWithNagleOffAndTheBuffersAsked) {
  asio::io_context context;
  rt::ManualClock clock;
  for (const char* host : {"127.0.0.1", "::1"}) {
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address(host), 0));
    const auto target = socket_address(host, listener.local_endpoint().port());
    auto dialled =
        run_to_end(context, mesh_tcp_connect_configured(target, 5s, 65536, 65536, clock));
    ASSERT_TRUE(dialled && dialled->has_value()) << host;
    tcp::socket& socket = **dialled;
    EXPECT_EQ(socket.local_endpoint().address().is_v6(), std::string_view(host) == "::1");
    EXPECT_EQ(socket.remote_endpoint(), tcp_endpoint_of(target));
    tcp::no_delay no_delay;
    socket.get_option(no_delay);
    EXPECT_TRUE(no_delay.value()) << host;
    asio::socket_base::receive_buffer_size receive;
    socket.get_option(receive);
    // Asio halves what Linux reports, undoing the kernel's doubling.
    EXPECT_EQ(receive.value(), 65536) << host;
  }
}

TEST(MeshTcpConnect, RefusedConnectionGivesTheSystemTextAndClosesTheSocket) {
  asio::io_context context;
  rt::ManualClock clock;
  const auto port = test::closed_loopback_port();
  ASSERT_TRUE(port) << port.error();
  { tcp::socket reactor_started(context); }  // the context's own descriptors exist from here
  const std::size_t before = test::open_descriptor_count();
  auto dialled =
      run_to_end(context, mesh_tcp_connect_configured(socket_address("127.0.0.1", *port), 5s,
                                                      std::nullopt, std::nullopt, clock));
  ASSERT_TRUE(dialled);
  ASSERT_FALSE(dialled->has_value());
  EXPECT_EQ(dialled->error(), MeshError::tcp_failed("Connection refused"));
  EXPECT_EQ(dialled->error().display(), "TCP connect failed: Connection refused");
  EXPECT_EQ(test::open_descriptor_count(), before);
}

}  // namespace
}  // namespace orb::mesh::testing
