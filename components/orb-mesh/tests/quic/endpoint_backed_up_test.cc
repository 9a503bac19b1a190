// Two QUIC endpoints on loopback UDP sockets, each on an io thread of its own, where the
// sending side's socket takes only part of what it is given, as a backed-up socket
// does: the bytes of a transfer across thousands of batches arrive whole, each send
// goes on exactly where the last one stopped and no datagram's bytes change while the
// socket holds them; and an endpoint closed while its socket refuses everything still
// gets its close to the peer once the socket takes datagrams again.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <thread>

#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "quic_fixture.h"
#include "support/namespace_io_thread.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// How much of each send a socket takes, by the call's number and the datagrams offered.
using Taking = std::size_t (*)(std::uint64_t call, std::size_t offered);

// A real UDP socket whose sends take what `taking` says (the rest "would block"),
// checking what the endpoint above owes a socket that stops short: the next send begins
// with the first datagram not taken, and no bytes change while the socket holds them.
// The checks are read once the endpoint is closed.
class ShortSendingSocket final : public DatagramSocket {
 public:
  ShortSendingSocket(std::unique_ptr<DatagramSocket> inner, Taking taking, std::chrono::microseconds hold)
      : inner_(std::move(inner)), taking_(taking), hold_(hold) {}

  tl::expected<udp::endpoint, std::error_code> local_address() const override { return inner_->local_address(); }
  tl::expected<std::span<const DatagramIn>, std::error_code> receive_batch() override {
    return inner_->receive_batch();
  }
  tl::expected<std::size_t, std::error_code> send_batch(std::span<const DatagramOut> out) override {
    if (!left_over_.empty() && !out.empty() &&
        !std::equal(left_over_.begin(), left_over_.end(), out[0].bytes.begin(), out[0].bytes.end())) {
      resumed_elsewhere.fetch_add(1);
    }
    left_over_.clear();
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::size_t take = now < refuse_until.load() ? 0 : std::min(taking_(calls_++, out.size()), out.size());
    held_.clear();
    for (std::size_t i = 0; i < take; ++i) held_.emplace_back(out[i].bytes.begin(), out[i].bytes.end());
    if (hold_.count() > 0) std::this_thread::sleep_for(hold_);
    for (std::size_t i = 0; i < take; ++i) {
      if (!std::equal(held_[i].begin(), held_[i].end(), out[i].bytes.begin(), out[i].bytes.end())) {
        changed_while_held.fetch_add(1);
      }
    }
    std::size_t sent = 0;
    if (take > 0) {
      auto inner_sent = inner_->send_batch(out.first(take));
      if (!inner_sent) return inner_sent;
      sent = *inner_sent;
    }
    if (sent < out.size()) left_over_.assign(out[sent].bytes.begin(), out[sent].bytes.end());
    return sent;
  }
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  void close() override { inner_->close(); }
  DatagramStats stats() const override { return inner_->stats(); }
  int native_handle() const override { return inner_->native_handle(); }

  // Until then (steady clock ticks) every send takes nothing.
  std::atomic<std::int64_t> refuse_until{0};
  std::atomic<std::size_t> resumed_elsewhere{0};
  std::atomic<std::size_t> changed_while_held{0};

 private:
  std::unique_ptr<DatagramSocket> inner_;
  Taking taking_;
  std::chrono::microseconds hold_;
  std::uint64_t calls_ = 0;
  Bytes left_over_;
  std::vector<Bytes> held_;
};

struct Rig {
  std::unique_ptr<test::NamespaceIoThread> dialer = std::move(*test::NamespaceIoThread::start("/proc/self/ns/net"));
  std::unique_ptr<test::NamespaceIoThread> listener =
      std::move(*test::NamespaceIoThread::start("/proc/self/ns/net"));
  identity::DeviceSigningKey client_key = quic_test_key();
  identity::DeviceSigningKey server_key = quic_test_key();
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> client;
  ShortSendingSocket* client_socket = nullptr;  // owned by `client`

  Rig(Taking taking, std::chrono::microseconds hold) {
    server = listener->run(start_server());
    client = dialer->run(start_client(taking, hold));
  }
  ~Rig() {
    dialer->run([this]() -> asio::awaitable<void> {
      client.reset();
      co_return;
    }());
    listener->run([this]() -> asio::awaitable<void> {
      server.reset();
      co_return;
    }());
  }
  udp::endpoint server_address() const { return *server->local_address(); }

  asio::awaitable<std::shared_ptr<QuicEndpoint>> start_server() {
    const auto executor = co_await asio::this_coro::executor;
    auto started = quic_transfer_listener_start(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                                server_key);
    if (!started) co_return nullptr;
    co_return *started;
  }

  asio::awaitable<std::shared_ptr<QuicEndpoint>> start_client(Taking taking, std::chrono::microseconds hold) {
    const auto executor = co_await asio::this_coro::executor;
    auto socket = udp_datagram_socket_bind(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!socket) co_return nullptr;
    auto wrapped = std::make_unique<ShortSendingSocket>(std::move(*socket), taking, hold);
    client_socket = wrapped.get();
    auto endpoint = QuicEndpoint::create(executor, std::move(wrapped), nullptr);
    if (!endpoint) co_return nullptr;
    co_return *endpoint;
  }
};

// Reads the first stream of the next connection to its end, against ByteStream's bytes.
asio::awaitable<ByteStreamRead> receive_all(QuicEndpoint& server) {
  auto connection = co_await quic_accept_authenticated(server);
  if (!connection) co_return ByteStreamRead{0, 0, connection.error().display()};
  auto stream = co_await quic_accept_bidi_stream(*connection->connection);
  if (!stream) co_return ByteStreamRead{0, 0, stream.error().display()};
  co_return co_await quic_read_byte_stream(*stream->recv);
}

struct ShortSendCase {
  const char* name;
  Taking taking;
  std::chrono::microseconds hold;
};

class QuicBackedUpSocket : public ::testing::TestWithParam<ShortSendCase> {};

TEST_P(QuicBackedUpSocket, ATransferAcrossManyBatchesArrivesWhole) {
  constexpr std::size_t kTotal = 8u << 20;
  Rig rig(GetParam().taking, GetParam().hold);
  ASSERT_TRUE(rig.server && rig.client);
  auto received = rig.listener->spawn(receive_all(*rig.server));
  const auto sent = rig.dialer->run(
      [&]() -> asio::awaitable<std::string> {
        auto dialed = co_await quic_dial_peer(*rig.client, rig.server_address(), rig.client_key,
                                              quic_public_key(rig.server_key));
        if (!dialed) co_return dialed.error().display();
        auto stream = co_await dialed->connection->open_bidi_stream();
        if (!stream) co_return stream.error().display();
        co_return co_await quic_write_byte_stream(*stream->send, kTotal);
      }(),
      120s);
  EXPECT_EQ(sent, "sent");
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
  const auto result = received.get();
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.bytes, kTotal);
  EXPECT_EQ(result.mismatches, 0u);
  const auto stats = rig.client->socket_stats();
  // Many batches: the transfer's datagrams went in more sends than one batch holds.
  EXPECT_GT(stats.send_calls, kTotal / 1500 / 64);
  EXPECT_EQ(rig.client_socket->resumed_elsewhere.load(), 0u);
  EXPECT_EQ(rig.client_socket->changed_while_held.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuicBackedUpSocket,
    ::testing::Values(
        ShortSendCase{"nothing_every_other_send", [](std::uint64_t call, std::size_t offered) {
                        return call % 2 == 0 ? std::size_t{0} : offered;
                      }, 0us},
        ShortSendCase{"half_of_each_send", [](std::uint64_t, std::size_t offered) {
                        return std::max<std::size_t>(offered / 2, 1);
                      }, 0us},
        ShortSendCase{"one_datagram_a_send", [](std::uint64_t, std::size_t) { return std::size_t{1}; }, 0us},
        ShortSendCase{"all_but_slowly", [](std::uint64_t, std::size_t offered) { return offered; }, 200us},
        ShortSendCase{"part_and_slowly", [](std::uint64_t call, std::size_t offered) {
                        return call % 3 == 0 ? offered / 3 : offered;
                      }, 100us}),
    [](const auto& info) { return std::string(info.param.name); });

// The close of an endpoint whose socket refuses every datagram for a moment reaches
// the peer once the socket takes them again, ahead of the socket's close; without it
// the peer would only learn of the end at its idle timeout.
TEST(QuicBackedUpClose, AnEndpointClosedWhileItsSocketRefusesStillDeliversItsClose) {
  Rig rig([](std::uint64_t, std::size_t offered) { return offered; }, 0us);
  ASSERT_TRUE(rig.server && rig.client);
  std::atomic<bool> flowing{false};
  auto receive_body = [&]() -> asio::awaitable<std::string> {
    auto connection = co_await quic_accept_authenticated(*rig.server);
    if (!connection) co_return connection.error().display();
    auto stream = co_await quic_accept_bidi_stream(*connection->connection);
    if (!stream) co_return stream.error().display();
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
      auto read = co_await stream->recv->read(buffer);
      if (!read) co_return read.error().display();
      if (*read == 0) co_return "the stream ended";
      total += *read;
      if (total >= (1u << 20)) flowing = true;
    }
  };
  auto received = rig.listener->spawn(receive_body());
  const auto closed = rig.dialer->run(
      [&]() -> asio::awaitable<std::string> {
        auto dialed = co_await quic_dial_peer(*rig.client, rig.server_address(), rig.client_key,
                                              quic_public_key(rig.server_key));
        if (!dialed) co_return dialed.error().display();
        auto stream = co_await dialed->connection->open_bidi_stream();
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Writes go on while the peer reads; the close comes in the middle of them.
        std::size_t written = 0;
        while (!flowing) {
          if (written < (64u << 20)) {
            auto wrote = co_await stream->send->write_owned(std::vector<std::uint8_t>(1 << 16, 0x33));
            if (!wrote) co_return wrote.error().display();
            written += 1 << 16;
          } else {
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
        // Twenty milliseconds of a socket that takes nothing, the close in the middle.
        rig.client_socket->refuse_until =
            (std::chrono::steady_clock::now() + 20ms).time_since_epoch().count();
        rig.client->close(0x77, "done");
        co_return "closed";
      }(),
      60s);
  EXPECT_EQ(closed, "closed");
  // Well inside the idle timeout (30 s by default): only the close ends the read.
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.get(), "the peer closed the connection (code 119): done");
}

}  // namespace
}  // namespace orb::mesh::testing
