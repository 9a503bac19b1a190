// The server side's limits on handshakes it did not start, on an in-memory pair: Initials
// recorded from real dials are fed to the server from forged source addresses (the link
// cut, so no handshake can finish), and the server takes, retries or refuses each as its
// limits say; a dial through a Retry completes; a token the endpoint never issued is
// dropped; an address holds its share only of clients that proved it with a token; a
// handshake nobody finishes ends at its own timeout, long before the idle one.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <functional>

#include "orb/log/capture_sink.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;
using Datagrams = std::vector<std::vector<std::uint8_t>>;

const udp::endpoint kClientAddress(asio::ip::make_address("198.18.0.11"), 40001);
const udp::endpoint kServerAddress(asio::ip::make_address("198.18.0.12"), 40002);

udp::endpoint forged(int host, std::uint16_t port = 5000) {
  return udp::endpoint(asio::ip::make_address_v4(0xC6120000u + static_cast<unsigned>(host)), port);
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

class HandshakeLimits : public ::testing::Test {
 protected:
  void start(QuicHandshakeLimits limits) {
    QuicTransportValues values;
    values.handshakes = limits;
    auto pair = memory_datagram_pair(context.get_executor(), kClientAddress, kServerAddress);
    link = pair.control;
    auto server_config = quic_server_config_build(server_key);
    ASSERT_TRUE(server_config);
    auto server_recording = std::make_unique<RecordingSocket>(std::move(pair.second));
    server_recording->recording = true;
    server_socket = server_recording.get();
    auto server = QuicEndpoint::create(context.get_executor(), std::move(server_recording),
                                       *server_config, values);
    ASSERT_TRUE(server);
    server_endpoint = *server;
    auto recording = std::make_unique<RecordingSocket>(std::move(pair.first));
    recording->recording = true;
    client_socket = recording.get();
    auto client =
        QuicEndpoint::create(context.get_executor(), std::move(recording), nullptr, values);
    ASSERT_TRUE(client);
    client_endpoint = *client;
  }

  std::shared_ptr<QuicClientConfig> client_config() {
    auto config = quic_client_config_new(client_key, quic_public_key(server_key),
                                         QuicResumption::Disabled, nullptr);
    EXPECT_TRUE(config);
    return *config;
  }

  // The first Initial of `count` dials that never reach the server.
  Datagrams first_initials(std::size_t count) {
    link->set_loss(1.0);
    Datagrams initials;
    for (std::size_t i = 0; i < count; ++i) {
      client_socket->recorded->clear();
      auto dialed = client_endpoint->connect(kServerAddress, client_config());
      EXPECT_TRUE(dialed);
      dials.push_back(*dialed);
      for (int turn = 0; turn < 100 && client_socket->recorded->empty(); ++turn) {
        context.restart();
        context.run_for(std::chrono::milliseconds(1));
      }
      EXPECT_FALSE(client_socket->recorded->empty());
      if (!client_socket->recorded->empty()) initials.push_back(client_socket->recorded->front());
    }
    return initials;
  }

  void feed(const std::vector<std::uint8_t>& datagram, const udp::endpoint& from) {
    server_endpoint->receive_datagram(from, datagram);
    context.restart();
    context.poll();
  }

  asio::io_context context;
  identity::DeviceSigningKey client_key = quic_test_key();
  identity::DeviceSigningKey server_key = quic_test_key();
  std::shared_ptr<QuicEndpoint> server_endpoint;
  std::shared_ptr<QuicEndpoint> client_endpoint;
  std::shared_ptr<MemoryLinkControl> link;
  RecordingSocket* client_socket = nullptr;
  RecordingSocket* server_socket = nullptr;
  std::vector<std::shared_ptr<QuicConnection>> dials;

  void pump_until(const std::function<bool()>& done) {
    for (int turn = 0; turn < 200 && !done(); ++turn) {
      context.restart();
      context.run_for(std::chrono::milliseconds(1));
    }
  }

  // One dial relayed by hand from `from`: its Initial to the server, the server's Retry
  // back to the client, and the client's Initial with the token to the server again.
  void validated_dial_from(const udp::endpoint& from) {
    link->set_loss(1.0);
    client_socket->recorded->clear();
    auto dialed = client_endpoint->connect(kServerAddress, client_config());
    ASSERT_TRUE(dialed);
    dials.push_back(*dialed);
    pump_until([&] { return !client_socket->recorded->empty(); });
    ASSERT_FALSE(client_socket->recorded->empty());
    const auto first = client_socket->recorded->front();
    server_socket->recorded->clear();
    client_socket->recorded->clear();
    feed(first, from);
    if (server_socket->recorded->empty()) return;  // refused or dropped: nothing to relay
    const auto retry = server_socket->recorded->front();
    client_endpoint->receive_datagram(kServerAddress, retry);
    pump_until([&] { return !client_socket->recorded->empty(); });
    ASSERT_FALSE(client_socket->recorded->empty());
    feed(client_socket->recorded->front(), from);
  }
};

constexpr std::string_view kRetry = "answering a QUIC Initial with a Retry";
constexpr std::string_view kTooManyTotal =
    "refusing a QUIC handshake: too many handshakes in progress";
constexpr std::string_view kTooManyFromAddress =
    "refusing a QUIC handshake: too many handshakes in progress from this address";

struct Case {
  const char* name;
  QuicHandshakeLimits limits;
  std::vector<int> sources;  // the forged host of each Initial, in order
  std::size_t taken;
  std::size_t retries;
  std::size_t refused_total;
  std::size_t refused_from_address;
};

TEST_F(HandshakeLimits, EachLimitHoldsAtItsValueAndTheNextInitialIsRetriedOrRefused) {
  const auto limits = [](std::size_t retry_above, std::size_t total, std::size_t per_address,
                         std::size_t rate, std::size_t burst) {
    QuicHandshakeLimits value;
    value.retry_above = retry_above;
    value.max_total = total;
    value.max_per_address = per_address;
    value.initials_per_second = rate;
    value.initial_burst = burst;
    return value;
  };
  const Case cases[] = {
      {"an address's share counts no Initial without a token: all four taken",
       limits(100, 100, 2, 1000, 1000),
       {1, 1, 1, 2},
       4,
       0,
       0,
       0},
      {"in total: three, the fourth refused",
       limits(100, 3, 100, 1000, 1000),
       {1, 2, 3, 4},
       3,
       0,
       1,
       0},
      {"in progress past the retry mark: two taken, then Retries",
       limits(2, 100, 100, 1000, 1000),
       {1, 2, 3, 4},
       2,
       2,
       0,
       0},
      {"faster than the rate: the burst taken, then Retries",
       limits(100, 100, 100, 1, 3),
       {1, 2, 3, 4, 5},
       3,
       2,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dials.clear();
    start(c.limits);
    const Datagrams initials = first_initials(c.sources.size());
    ASSERT_EQ(initials.size(), c.sources.size());
    log::ScopedCapture capture;
    for (std::size_t i = 0; i < initials.size(); ++i)
      feed(initials[i], forged(c.sources[i]));
    EXPECT_EQ(server_endpoint->connection_count(), c.taken);
    EXPECT_EQ(capture.find(kRetry).size(), c.retries);
    EXPECT_EQ(capture.find(kTooManyTotal).size(), c.refused_total);
    EXPECT_EQ(capture.find(kTooManyFromAddress).size(), c.refused_from_address);
    for (const auto& refused : capture.find(kTooManyTotal)) {
      EXPECT_EQ(refused.field("limit"), std::to_string(c.limits.max_total));
    }
    for (const auto& refused : capture.find(kTooManyFromAddress)) {
      EXPECT_EQ(refused.field("limit"), std::to_string(c.limits.max_per_address));
    }
  }
}

// Clients that proved their address with a Retry token count for it: two from one host
// run, the third is refused, and another host is not held back by them.
TEST_F(HandshakeLimits, AnAddressHoldsItsShareOfValidatedHandshakesAndOneMoreIsRefused) {
  QuicHandshakeLimits limits;
  limits.retry_above = 0;
  limits.max_per_address = 2;
  start(limits);
  log::ScopedCapture capture;
  for (const int host : {1, 1, 1, 2})
    validated_dial_from(forged(host));
  EXPECT_EQ(server_endpoint->connection_count(), 3u);
  const auto refused = capture.find(kTooManyFromAddress);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("limit"), "2");
  EXPECT_EQ(refused[0].field("addr"), quic_address_text(forged(1)));
}

TEST_F(HandshakeLimits, ADialThroughARetryCompletesAndAForeignTokenIsDropped) {
  QuicHandshakeLimits always_retry;
  always_retry.retry_above = 0;
  start(always_retry);
  log::ScopedCapture capture;
  auto dialed = client_endpoint->connect(kServerAddress, client_config());
  ASSERT_TRUE(dialed);
  auto proven = run_on(context, (*dialed)->handshake());
  ASSERT_TRUE(proven) << proven.error().display();
  EXPECT_EQ(*proven, quic_public_key(server_key));
  EXPECT_EQ(capture.find(kRetry).size(), 1u);
  // The client's second datagram is its Initial with the token; an endpoint with another
  // secret never issued it.
  ASSERT_GE(client_socket->recorded->size(), 2u);
  const std::vector<std::uint8_t> with_token = (*client_socket->recorded)[1];
  start(always_retry);
  feed(with_token, kClientAddress);
  EXPECT_EQ(capture.find("dropping a QUIC Initial whose address token does not verify").size(), 1u);
  EXPECT_EQ(server_endpoint->connection_count(), 0u);
}

TEST_F(HandshakeLimits, AHandshakeNobodyFinishesEndsAtItsOwnTimeout) {
  QuicHandshakeLimits quick;
  quick.handshake_timeout = std::chrono::milliseconds(300);
  start(quick);
  const Datagrams initials = first_initials(1);
  ASSERT_EQ(initials.size(), 1u);
  feed(initials[0], forged(7));
  EXPECT_EQ(server_endpoint->connection_count(), 1u);
  // Well past the handshake timeout and far short of the 30 s idle timeout.
  run_on(context, pause(std::chrono::milliseconds(1500)));
  EXPECT_EQ(server_endpoint->connection_count(), 0u);
}

}  // namespace
}  // namespace orb::mesh::testing
