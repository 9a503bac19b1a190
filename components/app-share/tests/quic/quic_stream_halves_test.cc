// The transport's stream halves through the transfer code's interfaces, over two
// endpoints on an in-memory link: a control frame round trip (write_all, read_exact)
// and a reset seen as a connection reset.
#include "orb/share/quic/quic_stream_halves.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orb::share {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Makes a new identity from 32 random bytes on each call, so client and server hold different
// keys.
identity::DeviceSigningKey random_key() {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  return identity::DeviceSigningKey::from_secret(secret);
}

TEST(QuicStreamHalves, CarryBytesBothWaysAndReportAResetAsConnectionReset) {
  asio::io_context context;
  const udp::endpoint client_address(asio::ip::make_address("198.18.0.11"), 1);
  const udp::endpoint server_address(asio::ip::make_address("198.18.0.12"), 2);
  // The first socket of the pair belongs to the client address and the second to the server's;
  // each must go to the endpoint of its own side below.
  auto pair = mesh::memory_datagram_pair(context.get_executor(), client_address, server_address);
  const auto client_key = random_key();
  const auto server_key = random_key();
  auto server = *mesh::QuicEndpoint::create(context.get_executor(), std::move(pair.second),
                                            *mesh::quic_server_config_build(server_key));
  // The client gets no server configuration, as it just connects; the server needs one built from
  // its signing key to accept.
  auto client = *mesh::QuicEndpoint::create(context.get_executor(), std::move(pair.first), nullptr);
  mesh::QuicKey server_public{};
  // The client's configuration is built with this key, so it must be the public half of the key
  // the server was set up with.
  std::copy(server_key.public_key().begin(), server_key.public_key().end(), server_public.begin());

  // The coroutine reports by returned text, since the ASSERT macros use a plain return, which a
  // coroutine does not allow. It works on the locals by reference, so they and the lambda itself
  // must outlive it; waiting for the future below sees to that.
  auto body = [&]() -> asio::awaitable<std::string> {
    auto config = *mesh::quic_client_config_new(client_key, server_public, mesh::QuicResumption::Disabled);
    auto connection = *client->connect(server_address, config);
    if (!(co_await connection->handshake())) co_return "no handshake";
    auto accepted = *(co_await server->accept());
    auto opened = *(co_await connection->open_bidi_stream());
    QuicStreamSendHalf send(std::move(opened.send));
    QuicStreamRecvHalf recv(std::move(opened.recv));
    const std::string text = "control frame";
    // Written before the server accepts the stream: in QUIC a peer learns of a new stream from the
    // frames that arrive for it, so opening alone would leave the accept waiting.
    auto wrote = co_await write_all(send, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!wrote) co_return wrote.error().display();
    auto incoming = *(co_await accepted->accept_bidi_stream());
    QuicStreamRecvHalf peer_recv(std::move(incoming.recv));
    // Exactly the 13 characters of "control frame", so the read completes without needing the
    // stream to end.
    std::array<std::uint8_t, 13> got{};
    auto read = co_await read_exact(peer_recv, got);
    if (!read || *read != ExactRead::Complete) co_return "short read";
    // The reset comes after all 13 bytes were read, because a QUIC reset may discard data not yet
    // delivered.
    send.reset(kQuicResetCancelled);
    std::array<std::uint8_t, 1> more{};
    auto after = co_await peer_recv.read(more);
    if (after) co_return "read after reset";
    co_return std::string(reinterpret_cast<const char*>(got.data()), got.size()) + " / " +
        std::string(proto::io_error_kind_name(after.error().kind()));
  };
  auto future = asio::co_spawn(context, body(), asio::use_future);
  // Runs the context in short slices until the coroutine is done, instead of until it has no work
  // left, which the endpoints could put off.
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    context.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(future.get(), "control frame / ConnectionReset");
}

}  // namespace
}  // namespace orb::share
