// The transport the TCP accept loop gives a connection by the address it came from.
#include "orb/share/receive/accept_loops.h"

#include <gtest/gtest.h>

#include <string>

namespace orb::share {
namespace {

namespace asio = boost::asio;

TEST(TcpPeerTransport, ALoopbackPeerIsTheRadioProxyAndAnyOtherPlainTcp) {
  const struct {
    const char* address;
    Transport transport;
  } cases[] = {
      {"127.0.0.1", Transport::RadioProxy}, {"127.1.2.3", Transport::RadioProxy},
      {"::1", Transport::RadioProxy},       {"::ffff:127.0.0.1", Transport::Tcp},
      {"192.168.1.20", Transport::Tcp},     {"fd00::20", Transport::Tcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const asio::ip::tcp::endpoint peer(asio::ip::make_address(c.address), 40000);
    EXPECT_EQ(tcp_peer_transport(peer), c.transport);
  }
}

}  // namespace
}  // namespace orb::share
