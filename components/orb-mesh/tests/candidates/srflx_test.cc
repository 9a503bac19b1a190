// The server-reflexive query's failures before anything is sent: a server text that
// does not resolve, and a server without an address of the socket's family, each one
// debug line reading as a websocket error and no mapping.
#include "orb/mesh/candidates/srflx.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Each case runs the query over an in-memory datagram socket, so a wrong early send would show in
// the socket's counters instead of reaching a network.
TEST(QuicGatherSrflx, FailuresBeforeTheBindingAreOneLineAndNoMapping) {
  struct Case {
    const char* name;
    std::string server;
    std::string local;
    TurnResolver resolve;
    std::string error;
  };
  // Fails for whatever it is asked. The literal IPv6 case uses it too and still expects the
  // address-family error, which shows that a literal server is not reported as a failed lookup.
  const TurnResolver refuses = [](std::string, std::string)
      -> asio::awaitable<tl::expected<std::vector<stun::SocketAddress>, std::string>> {
    co_return tl::unexpected(std::string("Host not found (authoritative)"));
  };
  // The lookup succeeds here, so the error in its case can only come from matching the found IPv4
  // address against the IPv6 socket.
  const TurnResolver only_v4 = [](std::string, std::string)
      -> asio::awaitable<tl::expected<std::vector<stun::SocketAddress>, std::string>> {
    std::vector<stun::SocketAddress> found;
    found.emplace_back(asio::ip::make_address("198.19.0.2"), 3478);
    co_return found;
  };
  const Case cases[] = {
      {"a name that does not resolve", "stun.test:3478", "198.18.0.11:40001", refuses,
       "websocket error: TURN DNS lookup failed: Host not found (authoritative)"},
      {"a name with IPv4 only, an IPv6 socket", "stun.test:3478", "[fd00::11]:40001", only_v4,
       "websocket error: the server 'stun.test:3478' has no IPv6 address, and this socket is bound at "
       "[fd00::11]:40001"},
      {"a literal IPv6 server, an IPv4 socket", "[fd00::2]:3478", "198.18.0.11:40001", refuses,
       "websocket error: the server '[fd00::2]:3478' has no IPv4 address, and this socket is bound at "
       "198.18.0.11:40001"},
      {"no port", "stun.test", "198.18.0.11:40001", refuses, "websocket error: TURN DNS lookup failed: not a host and a port"},
  };
  for (const auto& each : cases) {
    log::ScopedCapture capture;
    asio::io_context context;
    const auto local = *socket_address_parse(each.local);
    const udp::endpoint own(local.address, local.port);
    // The far end reuses the local address with port 3478, which keeps both ends in one family for
    // the IPv4 and the IPv6 cases alike.
    auto pair = memory_datagram_pair(context.get_executor(), own, udp::endpoint(own.address(), 3478));
    rt::ManualClock clock;
    auto found = rt::testing::start(context, quic_gather_srflx(each.server, *pair.first, local, clock, each.resolve));
    rt::testing::settle(context);
    // The value exists only once the coroutine has finished, so this check has to stop the test
    // before the next line dereferences it.
    ASSERT_TRUE(found->done) << each.name;
    EXPECT_FALSE(*found->value) << each.name;
    auto lines = capture.find("STUN server DNS lookup failed");
    ASSERT_EQ(lines.size(), 1u) << each.name;
    EXPECT_EQ(lines[0].field("error"), each.error) << each.name;
    EXPECT_EQ(lines[0].field("server"), each.server) << each.name;
    // Zero datagrams proves that the failure came before the binding request, not from a missing
    // answer to it.
    EXPECT_EQ(pair.first->stats().datagrams_sent, 0u) << each.name;
  }
}

}  // namespace
}  // namespace orb::mesh
