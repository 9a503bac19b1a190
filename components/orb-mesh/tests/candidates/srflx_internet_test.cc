// The server-reflexive address of a socket behind each kind of NAT of the test
// internet, asked of a real coturn on the wan: a port-preserving router shows its wan
// address and the socket's own port, a symmetric one another port. The socket's
// send-only handle then sends its 28-byte Binding indication out through the same NAT.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/srflx.h"
#include "orb/mesh/quic/endpoint.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Asks coturn how a NATed socket looks from outside, once for each NAT kind, and compares the
// answer with the router's address and the socket's own port. The device and a wan host run on
// separate IO threads, and the fixture holds their sockets so that TearDown can drop them there.
// The order on the device is fixed: query on the bare socket, duplicate it into the refresh
// handle, then move it into a QuicEndpoint. The refresh goes to the wan host's socket, which shows
// its size and source.
struct NatCase {
  const char* name;
  test::Nat nat;
  // False demands a different port; it does not mean that the port is left open.
  bool same_port;
};

class SrflxBehindNat : public ::testing::TestWithParam<NatCase>, protected CoturnRig {
 protected:
  void TearDown() override {
    if (device_io) device_io->run([this]() -> asio::awaitable<void> {
      // The socket sits in only one of the two: in `socket` if the test ended early, or handed
      // over to the endpoint. Resetting both covers either case.
      socket.reset();
      endpoint.reset();
      co_return;
    }());
    if (wan_io) wan_io->run([this]() -> asio::awaitable<void> {
      wan_socket.reset();
      co_return;
    }());
  }

  std::unique_ptr<test::NamespaceIoThread> device_io;
  std::unique_ptr<test::NamespaceIoThread> wan_io;
  std::unique_ptr<DatagramSocket> socket;
  std::unique_ptr<DatagramSocket> wan_socket;
  std::shared_ptr<QuicEndpoint> endpoint;
};

TEST_P(SrflxBehindNat, TheMappingIsTheRoutersAndTheRefreshLeavesThroughIt) {
  ASSERT_EQ(start_coturn(), "");
  auto device = add_device_behind(GetParam().nat);
  ASSERT_TRUE(device) << device.error();
  // Only the IO thread is moved out; the device's host and lan are still read below.
  device_io = std::move(device->io);
  auto wan = internet->add_wan_device();
  ASSERT_TRUE(wan) << wan.error();
  auto wan_thread = test::NamespaceIoThread::start(wan->netns_path());
  ASSERT_TRUE(wan_thread) << wan_thread.error();
  wan_io = std::move(*wan_thread);
  const udp::endpoint wan_address = wan_io->run([&]() -> asio::awaitable<udp::endpoint> {
    auto bound = udp_datagram_socket_bind(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address(wan->ipv4), 0));
    EXPECT_TRUE(bound);
    wan_socket = std::move(*bound);
    co_return *wan_socket->local_address();
  }());

  const auto stun_server = coturn->udp_address_v4();
  const std::string server_text = stun_server.address().to_string() + ":" + std::to_string(stun_server.port());
  // Carries the results out of the coroutine, so the fatal assertions can run in the test body,
  // where they are allowed.
  struct Seen {
    std::optional<SrflxMapping> mapping;
    SocketAddress local;
    bool refresh_sent = false;
    bool endpoint_made = false;
  };
  const Seen seen = device_io->run(
      [&]() -> asio::awaitable<Seen> {
        Seen out;
        auto bound = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                              udp::endpoint(asio::ip::make_address(device->host.ipv4), 0));
        EXPECT_TRUE(bound);
        if (!bound) co_return out;
        socket = std::move(*bound);
        const auto local = *socket->local_address();
        out.local = SocketAddress{local.address(), local.port(), 0};
        rt::SteadyClock clock;
        out.mapping = co_await quic_gather_srflx(server_text, *socket, out.local, clock);
        // Leaves the mapping empty, which the ASSERT after the run reports.
        if (!out.mapping) co_return out;
        // The refresh handle is made only with a mapping; it goes to the wan host here so
        // that the test sees where it leaves from.
        auto refresh = NatRefreshHandle::duplicate(*socket, wan_address);
        // A true value from send means an error, so the negation stands for success. This must
        // happen before the next step moves the socket away.
        out.refresh_sent = refresh && !refresh->send();
        // The endpoint takes the socket only after the query.
        auto made = QuicEndpoint::create(co_await asio::this_coro::executor, std::move(socket), nullptr);
        out.endpoint_made = made.has_value();
        if (made) endpoint = *made;
        co_return out;
      }(),
      20s);
  ASSERT_TRUE(seen.mapping) << GetParam().name;
  const auto router = asio::ip::make_address(internet->router(device->lan).ipv4);
  EXPECT_EQ(seen.mapping->mapped.address, router);
  // Compares two truths. A local port 50000 seen as 50000 gives true, as the port-preserving case
  // wants; seen as 50001 it gives false, as the symmetric case wants.
  EXPECT_EQ(seen.mapping->mapped.port == seen.local.port, GetParam().same_port);
  EXPECT_EQ(seen.mapping->server, stun_server);
  EXPECT_TRUE(seen.refresh_sent);
  EXPECT_TRUE(seen.endpoint_made);

  // The wan socket was bound before the refresh was sent, so a datagram that has already arrived
  // waits in its buffer.
  const auto received = wan_io->run([&]() -> asio::awaitable<std::pair<std::size_t, udp::endpoint>> {
    // A wakeup may bring no datagram, so the read is tried again, within both the 200 rounds and
    // the 20 s limit.
    for (int round = 0; round < 200; ++round) {
      auto batch = wan_socket->receive_batch();
      if (batch && !batch->empty()) co_return std::make_pair(batch->front().bytes.size(), batch->front().peer);
      co_await wan_socket->wait_readable();
    }
    // Size 0 stands for nothing received and fails the size check below.
    co_return std::make_pair(std::size_t{0}, udp::endpoint());
  }(), 20s);
  EXPECT_EQ(received.first, 28u);
  EXPECT_EQ(received.second.address(), router);
  // A symmetric NAT picks a port for each destination, so the one coturn saw says nothing about
  // the port used towards the wan host. Only the router's address is checked then.
  if (GetParam().same_port) {
    EXPECT_EQ(received.second.port(), seen.local.port);
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, SrflxBehindNat,
                         ::testing::Values(NatCase{"port-preserving", test::Nat::PortPreserving, true},
                                           NatCase{"symmetric", test::Nat::Symmetric, false}),
                         [](const ::testing::TestParamInfo<NatCase>& info) {
                           // Test names may not contain a hyphen, so the case's own `name` cannot
                           // be used here.
                           return std::string(info.param.nat == test::Nat::PortPreserving ? "PortPreserving"
                                                                                            : "Symmetric");
                         });

}  // namespace
}  // namespace orb::mesh
