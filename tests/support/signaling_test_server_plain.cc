// A connection of the signaling test server over plain TCP.
#include <boost/beast/core.hpp>

#include "support/signaling_test_server_impl.h"
#include "support/signaling_test_server_session.h"

namespace orb::test {

template struct SignalingServerSession<boost::beast::tcp_stream>;

boost::asio::awaitable<void> SignalingTestServer::Impl::serve_plain(tcp::socket socket) {
  co_await serve_http(boost::beast::tcp_stream(std::move(socket)));
}

}  // namespace orb::test
