#include "attack_connections.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orb/mesh/quic/dial.h"
#include "orb/rt/cancel_token.h"
#include "orb/share/stream/sender_handshake.h"
#include "orb/share/transfer/file_offer.h"

namespace orb::hostile_peer {

namespace asio = boost::asio;

namespace {

identity::DeviceSigningKey fresh_key() {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  return identity::DeviceSigningKey::from_secret(secret);
}

// The connections still running; the last to end lets the endpoint go early.
struct Running {
  std::size_t count = 0;
  std::shared_ptr<mesh::QuicEndpoint> endpoint;
  std::unique_ptr<asio::steady_timer> fallback;

  void one_ended() {
    if (--count > 0) return;
    endpoint->close(0, "");
    fallback->cancel();
  }
};

asio::awaitable<void> dial_and_run(std::shared_ptr<mesh::QuicEndpoint> endpoint,
                                   asio::ip::udp::endpoint to, mesh::QuicKey service_key,
                                   QuicConnectionAttack connection,
                                   std::shared_ptr<Running> running) {
  const auto key = fresh_key();
  auto dialed = co_await mesh::quic_dial_peer(*endpoint, to, key, service_key);
  if (!dialed) {
    co_await connection(nullptr, dialed.error().display());
  } else {
    co_await connection(std::move(dialed->connection), "");
  }
  running->one_ended();
}

}  // namespace

share::TransferOffer hostile_offer(std::string name, std::uint64_t size) {
  share::TransferOffer offer;
  offer.file_name = std::move(name);
  offer.file_size = size;
  offer.chunk_size = 4096;
  offer.total_chunks = share::offer_total_chunks(size, offer.chunk_size);
  offer.sender_device_id = proto::uuid_new_v4();
  offer.sender_name = "hostile";
  randombytes_buf(offer.send_nonce.data(), offer.send_nonce.size());
  return offer;
}

asio::awaitable<ProveOutcome> tcp_prove_key(asio::ip::tcp::endpoint to,
                                            std::array<std::uint8_t, 32> service_key,
                                            std::array<std::uint8_t, 32> secret,
                                            proto::Uuid transfer_id, rt::Clock& clock,
                                            std::optional<ProvenStream>& proven) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code error;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return ProveOutcome::Unreachable;
  ProvenStream made;
  made.stream = std::make_unique<share::TcpPeerStream>(std::move(socket));
  made.buffer = std::make_unique<share::FrameBuffer>(*made.stream);
  made.transfer_id = transfer_id;
  rt::CancelToken cancel;
  auto session = co_await share::sender_handshake(*made.buffer, made.transfer_id,
                                                  identity::DeviceSigningKey::from_secret(secret),
                                                  service_key, cancel, clock);
  if (!session) co_return ProveOutcome::Refused;
  made.cipher = session->cipher;
  made.send_key = session->send_key;
  proven.emplace(std::move(made));
  co_return ProveOutcome::Proven;
}

asio::awaitable<ProveOutcome> tcp_prove_fresh_key(asio::ip::tcp::endpoint to,
                                                  std::array<std::uint8_t, 32> service_key,
                                                  rt::Clock& clock,
                                                  std::optional<ProvenStream>& proven) {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  co_return co_await tcp_prove_key(to, service_key, secret, proto::uuid_new_v4(), clock, proven);
}

asio::awaitable<bool> quic_stream_closes(mesh::QuicRecvStream& stream) {
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    auto read = co_await stream.read(buffer);
    if (!read || *read == 0) co_return true;
  }
}

bool quic_attack_run(const FloodTarget& target, const QuicConnectionAttack& connection) {
  asio::io_context context;
  auto socket = mesh::udp_datagram_socket_bind(
      context.get_executor(),
      asio::ip::udp::endpoint(target.address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                              0));
  if (!socket) return false;
  auto endpoint = mesh::QuicEndpoint::create(context.get_executor(), std::move(*socket), nullptr);
  if (!endpoint) return false;
  const asio::ip::udp::endpoint to(target.address, target.port);
  auto running = std::make_shared<Running>();
  running->count = target.count;
  running->endpoint = *endpoint;
  // Every connection ends by its hold at the latest; the endpoint goes then, or once the
  // last connection ended.
  running->fallback = std::make_unique<asio::steady_timer>(
      context, target.hold + std::chrono::seconds(2));
  running->fallback->async_wait([endpoint = *endpoint](boost::system::error_code error) {
    if (!error) endpoint->close(0, "");
  });
  if (target.count == 0) running->fallback->cancel();
  for (std::uint64_t i = 0; i < target.count; ++i) {
    asio::co_spawn(context, dial_and_run(*endpoint, to, target.peer_key, connection, running),
                   asio::detached);
  }
  context.run();
  return true;
}

}  // namespace orb::hostile_peer
