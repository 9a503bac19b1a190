// Two QUIC endpoints on UDP sockets in two devices of a test LAN, each driven by an
// io thread inside its device's namespace: the handshake over IPv4 and IPv6, 64 MiB
// across a link that holds every frame 20 ms each way (a delay line) and drops 1% of
// the datagrams (nftables), and a link cut outright
// (every datagram dropped) reaped on both sides at a shortened idle timeout. Nothing
// leaves the LAN's namespaces.
#include <gtest/gtest.h>

#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "lan_pair.h"
#include "quic_fixture.h"
#include "support/delay_line.h"
#include "support/namespace_io_thread.h"
#include "support/test_lan.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;

// Runs a server coroutine on the listener's thread and a client coroutine on the dialer's, while
// the test's own thread changes the link and compares the results. Coroutines report by returning
// text or a small struct, since gtest's ASSERT macros use a plain return, which a coroutine does
// not allow. Endpoints are created, used and destroyed on the thread of their own device. Packet
// loss and the cut are nftables rules in the listener's namespace.
constexpr std::uint16_t kPort = 40500;

class QuicLan : public ::testing::Test, protected LanPair {
 protected:
  // An empty string means the pair is up; other text is the error, and a failure here skips the
  // test body.
  void SetUp() override { ASSERT_EQ(start(), ""); }

  // gtest calls this even when SetUp failed, so either thread may be missing.
  void TearDown() override {
    // Each endpoint goes on its own thread, before the threads do.
    if (dialer) dialer->run([this]() -> asio::awaitable<void> {
      client_endpoints.clear();
      co_return;
    }());
    if (listener) listener->run([this]() -> asio::awaitable<void> {
      server_endpoint.reset();
      co_return;
    }());
  }

  // Both sides get the same values, which the idle timeout test relies on. The default argument
  // leaves them at the struct's own defaults.
  void start_endpoints(const std::string& listen_address, QuicTransportValues values = {}) {
    server_endpoint = listener->run([&]() -> asio::awaitable<std::shared_ptr<QuicEndpoint>> {
      auto started = quic_transfer_listener_start(
          co_await asio::this_coro::executor,
          udp::endpoint(asio::ip::make_address(listen_address), kPort), server_key, values);
      EXPECT_TRUE(started) << (started ? "" : started.error().display());
      co_return started ? *started : nullptr;
    }());
    ASSERT_TRUE(server_endpoint);
    // The order fixes the indexes: 0 is the IPv4 endpoint, 1 the IPv6 one, and the tests pick by
    // that number.
    for (const char* any : {"0.0.0.0", "::"}) {
      client_endpoints.push_back(dialer->run([&]() -> asio::awaitable<std::shared_ptr<QuicEndpoint>> {
        auto socket = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                               udp::endpoint(asio::ip::make_address(any), 0));
        EXPECT_TRUE(socket);
        auto endpoint = QuicEndpoint::create(co_await asio::this_coro::executor, std::move(*socket),
                                             nullptr, values);
        co_return *endpoint;
      }()));
    }
  }

  void nft(std::size_t device, const std::string& rules) {
    auto result = lan->run_expecting_success(lan->namespace_name(device), {"nft", rules});
    ASSERT_TRUE(result) << result.error();
  }

  identity::DeviceSigningKey client_key = quic_test_key();
  identity::DeviceSigningKey server_key = quic_test_key();
  std::shared_ptr<QuicEndpoint> server_endpoint;
  std::vector<std::shared_ptr<QuicEndpoint>> client_endpoints;  // IPv4, IPv6
};

TEST_F(QuicLan, TwoDevicesLearnEachOthersKeyOverBothFamilies) {
  // One listener on the IPv6 wildcard has to serve both rounds, the IPv4 dial included.
  start_endpoints("::");
  for (const auto& [family, address] :
       std::vector<std::pair<int, std::string>>{{0, lan->ipv4_address(kListener)},
                                                {1, lan->ipv6_address(kListener)}}) {
    SCOPED_TRACE(address);
    // The coroutine lambdas stay alive (named) for as long as their coroutines run.
    auto accept_body = [&]() -> asio::awaitable<std::string> {
      auto connection = co_await quic_accept_authenticated(*server_endpoint);
      if (!connection) co_return connection.error().display();
      if (connection->peer_key != quic_public_key(client_key)) co_return "wrong client key";
      auto stream = co_await quic_accept_bidi_stream(*connection->connection);
      if (!stream) co_return stream.error().display();
      std::array<std::uint8_t, 64> buffer{};
      auto read = co_await stream->recv->read(buffer);
      if (!read) co_return read.error().display();
      EXPECT_TRUE(co_await stream->send->write(std::span(buffer.data(), *read)));
      EXPECT_TRUE(co_await stream->send->finish());
      // Returning lets go of the stream and the connection, so the echo must have reached the
      // client first.
      co_await quic_wait_stream_acknowledged(*stream->send);
      co_return std::string(reinterpret_cast<const char*>(buffer.data()), *read);
    };
    auto accepted = listener->spawn(accept_body());
    auto echoed = dialer->run([&, family = family, &address = address]() -> asio::awaitable<std::string> {
      auto endpoint = client_endpoints[family];
      auto dialed = co_await quic_dial_peer(
          *endpoint, udp::endpoint(asio::ip::make_address(address), kPort), client_key,
          quic_public_key(server_key));
      if (!dialed) co_return dialed.error().display();
      // Each side checks the key the handshake gave it against the other's real key, so the
      // identity is tested in both directions.
      if (dialed->peer_key != quic_public_key(server_key)) co_return "wrong server key";
      auto stream = co_await dialed->connection->open_bidi_stream();
      const std::string text = "across the LAN";
      EXPECT_TRUE(co_await stream->send->write(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
      std::array<std::uint8_t, 64> buffer{};
      auto read = co_await stream->recv->read(buffer);
      if (!read) co_return read.error().display();
      co_return std::string(reinterpret_cast<const char*>(buffer.data()), *read);
    }());
    EXPECT_EQ(echoed, "across the LAN");
    // get() would block without limit if the server never finished; checking readiness first turns
    // a hang into a failure.
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(accepted.get(), "across the LAN");
  }
}

TEST_F(QuicLan, SixteenMebibytesCrossADelayedLossyLinkWholeInGrowingDatagrams) {
  auto delayed = test::DelayLine::insert(*lan, kListener, std::chrono::milliseconds(20));
  ASSERT_TRUE(delayed) << delayed.error();
  start_endpoints("0.0.0.0");
  // The random number runs from 0 to 99 and only 0 is dropped, which makes 1%. The hook is the
  // listener's input, so the client's data suffers the loss while the acknowledgements going back
  // do not.
  nft(kListener,
      "add table inet lossy; add chain inet lossy in { type filter hook input priority 0; }; "
      "add rule inet lossy in iifname \"lan0\" meta l4proto udp numgen random mod 100 < 1 drop");
  constexpr std::size_t kTotal = 16u << 20;
  struct Received {
    ByteStreamRead read;
    std::size_t largest_datagram = 0;
  };
  auto receive_body = [&]() -> asio::awaitable<Received> {
    auto connection = co_await quic_accept_authenticated(*server_endpoint);
    if (!connection) co_return Received{ByteStreamRead{0, 0, connection.error().display()}, 0};
    auto stream = co_await quic_accept_bidi_stream(*connection->connection);
    if (!stream) co_return Received{ByteStreamRead{0, 0, stream.error().display()}, 0};
    Received result;
    result.read = co_await quic_read_byte_stream(*stream->recv);
    // Read after the stream's end, while the connection is still held, so it covers the whole
    // transfer.
    result.largest_datagram = connection->connection->largest_received_datagram();
    co_return result;
  };
  auto received = listener->spawn(receive_body());
  auto sent = dialer->run(
      [&]() -> asio::awaitable<std::string> {
        auto dialed = co_await quic_dial_peer(
            *client_endpoints[0], udp::endpoint(asio::ip::make_address(lan->ipv4_address(kListener)), kPort),
            client_key, quic_public_key(server_key));
        if (!dialed) co_return dialed.error().display();
        auto stream = co_await dialed->connection->open_bidi_stream();
        if (!stream) co_return stream.error().display();
        co_return co_await quic_write_byte_stream(*stream->send, kTotal);
      }(),
      // Loss on a long round trip keeps the window small: this takes about half a
      // minute on a quiet machine, so the guard against a hang is wide.
      std::chrono::seconds(280));
  EXPECT_EQ(sent, "sent");
  ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto result = received.get();
  EXPECT_EQ(result.read.error, "");
  EXPECT_EQ(result.read.bytes, kTotal);
  EXPECT_EQ(result.read.mismatches, 0u);
  // 1200 bytes is the least an Initial datagram fills; something larger must have arrived for path
  // MTU discovery to have raised the size.
  EXPECT_GT(result.largest_datagram, 1200u);
}

TEST_F(QuicLan, ACutLinkIsReapedOnBothSidesAtTheIdleTimeout) {
  QuicTransportValues values;
  // Five keep-alives fit into one idle timeout, so the quiet connection lives until the cut, and
  // afterwards the test waits about half a second instead of the default 30 s.
  values.idle_timeout = std::chrono::milliseconds(500);
  values.keep_alive = std::chrono::milliseconds(100);
  start_endpoints("0.0.0.0", values);
  // Set once the client's byte has arrived. Cutting earlier could break the handshake and test a
  // failed dial instead of a dead connection.
  std::promise<void> server_ready;
  auto server_body = [&]() -> asio::awaitable<std::string> {
    auto connection = co_await quic_accept_authenticated(*server_endpoint);
    if (!connection) co_return connection.error().display();
    auto stream = co_await quic_accept_bidi_stream(*connection->connection);
    if (!stream) co_return stream.error().display();
    std::array<std::uint8_t, 1> one{};
    co_await stream->recv->read(one);
    server_ready.set_value();
    // Nothing more is sent on this stream, so this read stays pending until the connection ends.
    // Any successful read returns "read" and fails the comparison at the end.
    auto read = co_await stream->recv->read(one);
    co_return read ? "read" : std::string(proto::io_error_kind_name(read.error().kind())) + ": " +
                                  read.error().display();
  };
  auto server_side = listener->spawn(server_body());
  auto client_body = [&]() -> asio::awaitable<std::string> {
    auto dialed = co_await quic_dial_peer(
        *client_endpoints[0], udp::endpoint(asio::ip::make_address(lan->ipv4_address(kListener)), kPort),
        client_key, quic_public_key(server_key));
    if (!dialed) co_return dialed.error().display();
    auto stream = co_await dialed->connection->open_bidi_stream();
    const std::uint8_t one = 1;
    EXPECT_TRUE(co_await stream->send->write(std::span(&one, 1)));
    std::array<std::uint8_t, 1> buffer{};
    // The server never writes, so this too can end only with the connection.
    auto read = co_await stream->recv->read(buffer);
    co_return read ? "read" : std::string(proto::io_error_kind_name(read.error().kind())) + ": " +
                                  read.error().display();
  };
  // Spawned, not run: both reads must be pending while this thread cuts the link.
  auto client_side = dialer->spawn(client_body());
  ASSERT_EQ(server_ready.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Both directions are dropped, so neither side can hear a close from the other and each has to
  // reach the timeout by its own clock.
  nft(kListener,
      "add table inet cut; add chain inet cut in { type filter hook input priority 0; }; "
      "add rule inet cut in meta l4proto udp drop; "
      "add chain inet cut out { type filter hook output priority 0; }; "
      "add rule inet cut out meta l4proto udp drop");
  ASSERT_EQ(server_side.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(client_side.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Kind and text are both compared, so a close or a reset reported in place of the timeout would
  // fail.
  EXPECT_EQ(server_side.get(), "NotConnected: the connection timed out");
  EXPECT_EQ(client_side.get(), "NotConnected: the connection timed out");
}

}  // namespace
}  // namespace orb::mesh::testing
