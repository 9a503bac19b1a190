// The socket form over a Unix socketpair: bytes both ways, the peer's end as a 0-byte
// read, a read attempt that never waits, and a write to a departed peer.
#include "orb/share/stream/socket_peer_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <algorithm>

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

// `size` bytes of i * step + offset, so that a byte out of place shows.
std::vector<std::uint8_t> patterned(std::size_t size, std::size_t step, std::size_t offset) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * step + offset);
  return bytes;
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

// A gather write over a socket whose buffers hold far less than both parts: the
// writes that take only some bytes are continued, across the seam between the parts,
// until the peer has every byte in order.
TEST(SocketPeerStream, AGatherWriteDeliversBothPartsInOrderOverPartialWrites) {
  asio::io_context context;
  auto sockets = socket_pair(context);
  auto& left = sockets.first;
  auto& right = sockets.second;
  const std::vector<std::uint8_t> first = patterned(1000, 7, 0), second = patterned(3 << 20, 13, 1);
  auto wrote = start(context, write_all_gather(left, first, second));
  auto drain = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> all(first.size() + second.size());
    auto got = co_await read_exact(right, all);
    EXPECT_TRUE(got.has_value() && *got == ExactRead::Complete);
    co_return all;
  };
  auto read = start(context, drain());
  context.run();
  ASSERT_TRUE(wrote->done && read->done);
  EXPECT_TRUE(wrote->value->has_value());
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(*read->value == expected);
}

// A write that never waits takes what the socket has room for, both parts in order, and
// nothing (nullopt, not a failure) once the socket is full; a departed peer is a failure.
TEST(SocketPeerStream, ANonWaitingGatherWriteTakesWhatFitsThenNothingUntilRead) {
  const std::vector<std::uint8_t> first = patterned(32, 1, 100), second = patterned(1 << 20, 13, 1);
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  asio::io_context context;
  auto [left, right] = socket_pair(context);

  std::span<const std::uint8_t> head(first), body(second);
  std::size_t taken = 0;
  for (;;) {
    auto took = left.try_write_gather(head, body);
    ASSERT_TRUE(took) << took.error().display();
    if (!*took) break;
    ASSERT_GT(**took, 0u);
    taken += **took;
    const std::size_t from_head = std::min(**took, head.size());
    head = head.subspan(from_head);
    body = body.subspan(**took - from_head);
    ASSERT_LT(taken, expected.size()) << "1 MiB fits no socketpair's buffer here";
  }
  EXPECT_GT(taken, first.size()) << "the first attempt took more than the header";

  std::vector<std::uint8_t> arrived(taken);
  auto read = start(context, read_exact(right, arrived));
  context.run();
  ASSERT_TRUE(read->done && read->value->has_value());
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), expected.begin()));

  auto empty = left.try_write_gather({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::optional<std::size_t>(0));
  right.socket().close();
  auto gone = left.try_write_gather(head, body);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(proto::io_error_kind_is_peer_gone(gone.error().kind())) << gone.error().display();
}

}  // namespace
}  // namespace orb::share
