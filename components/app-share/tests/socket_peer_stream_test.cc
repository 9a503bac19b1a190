// The socket form over a Unix socketpair: bytes both ways, the peer's end as a 0-byte
// read, a read attempt that never waits, and a write to a departed peer.
#include "orb/share/socket_peer_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "hex_bytes.h"
#include "orb/rt/test_support.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using rt::testing::settle;
using rt::testing::start;
using testing::hex;

std::pair<LocalPeerStream, LocalPeerStream> socket_pair(asio::io_context& context) {
  local::socket a(context), b(context);
  asio::local::connect_pair(a, b);
  return {LocalPeerStream(std::move(a)), LocalPeerStream(std::move(b))};
}

asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_some(PeerStream& stream) {
  std::vector<std::uint8_t> buffer(16);
  auto got = co_await stream.read(buffer);
  if (!got) co_return tl::unexpected(got.error());
  buffer.resize(*got);
  co_return buffer;
}

TEST(SocketPeerStream, CarriesBytesAndReadsThePeersEndAsZero) {
  asio::io_context context;
  auto [left, right] = socket_pair(context);
  std::uint8_t buffer[16];
  EXPECT_EQ(right.try_read(buffer).value(), std::optional<std::size_t>())
      << "nothing there: no wait";

  const auto bytes = hex("de ad be ef");
  auto wrote = start(context, left.write(bytes));
  auto read = start(context, read_some(right));
  context.run();
  ASSERT_TRUE(wrote->done && read->done);
  EXPECT_EQ(*wrote->value, 4u);
  EXPECT_EQ(*read->value, bytes);
  auto flushed = start(context, left.flush());
  settle(context);
  EXPECT_TRUE(flushed->done && flushed->value->has_value());

  left.socket().close();
  auto ended = start(context, read_some(right));
  context.restart();
  context.run();
  ASSERT_TRUE(ended->done);
  EXPECT_EQ(*ended->value, std::vector<std::uint8_t>{});
  EXPECT_EQ(right.try_read(buffer).value(), std::optional<std::size_t>(0));
}

TEST(SocketPeerStream, WritingToADepartedPeerIsAPeerGoneFailure) {
  asio::io_context context;
  auto [left, right] = socket_pair(context);
  right.socket().close();
  const auto bytes = hex("01");
  auto wrote = start(context, left.write(bytes));
  context.run();
  ASSERT_TRUE(wrote->done);
  ASSERT_FALSE(wrote->value->has_value());
  EXPECT_TRUE(proto::io_error_kind_is_peer_gone(wrote->value->error().kind()))
      << wrote->value->error().display();
}

}  // namespace
}  // namespace orb::share
