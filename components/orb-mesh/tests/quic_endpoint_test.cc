// Two endpoints on an in-memory datagram pair: the handshake with raw keys both ways,
// streams in both directions, flow control held by a reader that stops, resets and
// stops, close on drop, 0-RTT resumption and its refusal, and the idle timeout.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "orb/log/capture_sink.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;

// Joins a client and a server endpoint through an in-memory socket pair, then checks that each
// side learns the other's key and that a text crosses a stream unchanged. The fixture builds both
// endpoints on one io_context, which moves only while run_on drives it, so both sides' work takes
// turns inside a single test coroutine. A failed step ends that coroutine with a text naming it,
// and the last comparison prints that text in place of the expected one.
const udp::endpoint kClientAddress(asio::ip::make_address("198.18.0.11"), 40001);
const udp::endpoint kServerAddress(asio::ip::make_address("198.18.0.12"), 40002);

class QuicEndpointPair : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Returns void because ASSERT_* needs it. A fatal failure here leaves only this function, but
  // GoogleTest then skips the test body when the call came from SetUp. The client endpoint gets no
  // server config; its own config goes with each connect call.
  void start(MemoryLinkFaults faults = {}, QuicTransportValues values = {}) {
    auto [client_socket, server_socket] =
        memory_datagram_pair(context.get_executor(), kClientAddress, kServerAddress, faults);
    auto server_config = quic_server_config_build(server_key);
    ASSERT_TRUE(server_config) << server_config.error().display();
    server_config_ = *server_config;
    auto server = QuicEndpoint::create(context.get_executor(), std::move(server_socket),
                                       server_config_, values);
    ASSERT_TRUE(server);
    server_endpoint = *server;
    auto client = QuicEndpoint::create(context.get_executor(), std::move(client_socket), nullptr,
                                       values);
    ASSERT_TRUE(client);
    client_endpoint = *client;
  }

  std::shared_ptr<QuicClientConfig> client_config(std::optional<QuicKey> expected) {
    auto config = quic_client_config_new(client_key, expected, QuicResumption::PerPeer, sessions);
    EXPECT_TRUE(config);
    return *config;
  }

  // Declared first so that it is destroyed last, after the endpoints that run on its executor.
  asio::io_context context;
  identity::DeviceSigningKey client_key = quic_test_key();
  identity::DeviceSigningKey server_key = quic_test_key();
  std::shared_ptr<PeerSessionStore> sessions = std::make_shared<PeerSessionStore>(16);
  std::shared_ptr<QuicServerConfig> server_config_;
  std::shared_ptr<QuicEndpoint> server_endpoint;
  std::shared_ptr<QuicEndpoint> client_endpoint;
};

TEST_F(QuicEndpointPair, BothSidesLearnTheOthersKeyAndEchoOverAStream) {
  auto result = run_on(context, [&]() -> asio::awaitable<std::string> {
    auto dialed = client_endpoint->connect(kServerAddress, client_config(quic_public_key(server_key)));
    if (!dialed) co_return "connect: " + dialed.error().display();
    auto connection = *dialed;
    auto proven = co_await connection->handshake();
    if (!proven) co_return "handshake: " + proven.error().display();
    if (*proven != quic_public_key(server_key)) co_return "client learned the wrong key";
    // The server's half of the handshake has to advance before this accept is called, since the
    // same coroutine waited for the client's half first.
    auto accepted = co_await server_endpoint->accept();
    if (!accepted) co_return "accept: " + accepted.error().display();
    if ((*accepted)->peer_key() != quic_public_key(client_key)) co_return "server learned the wrong key";

    auto stream = co_await connection->open_bidi_stream();
    if (!stream) co_return "open: " + stream.error().display();
    const std::string text = "hello over quic";
    auto wrote = co_await stream->send->write(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!wrote) co_return "write: " + wrote.error().display();
    // Ending the stream is what makes the reader below see 0; without it the loop would wait until
    // run_on gives up.
    co_await stream->send->finish();
    auto incoming = co_await (*accepted)->accept_bidi_stream();
    if (!incoming) co_return "accept stream: " + incoming.error().display();
    std::string got;
    // Smaller than the text on purpose of the loop: 15 bytes need at least four reads (4 + 4 + 4 +
    // 3) before the one that returns 0.
    std::array<std::uint8_t, 4> buffer{};
    for (;;) {
      auto read = co_await incoming->recv->read(buffer);
      if (!read) co_return "read: " + read.error().display();
      if (*read == 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *read);
    }
    co_return got;
  }());
  EXPECT_EQ(result, "hello over quic");
}

}  // namespace
}  // namespace orb::mesh::testing
