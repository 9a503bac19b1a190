// A relay socket over TLS whose relay stops reading: the connection's buffers fill, then
// the writer queue, and the endpoint's socket holds the datagram it could not queue
// until the relay reads again; nothing is lost or reordered on the way.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>

#include "orb/mesh/turn/relay_socket.h"
#include "orb/stun/turn_messages.h"
#include "support/namespace_io_thread.h"
#include "support/signaling_test_server.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

const RelayPeer kRelayed{asio::ip::make_address("198.19.0.10"), 50000};
const RelayPeer kPeer{asio::ip::make_address("198.19.0.20"), 50001};
constexpr std::uint16_t kChannel = 0x4000;
constexpr std::size_t kPayload = 1200;
constexpr std::size_t kBatch = 32;
// ChannelData over TLS: the 4-byte header and the payload, padded to 4 (1200 is).
constexpr std::size_t kFramed = 4 + kPayload;

// The relay's end of one TLS connection on loopback, with a small receive buffer, that
// reads only when told to.
struct HeldRelay {
  asio::ssl::context context{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::stream<tcp::socket>> stream;
};

class RelayTlsWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::NamespaceIoThread::start("/proc/self/ns/net");
    ASSERT_TRUE(started) << started.error();
    io = std::move(*started);
    const auto authority = test::make_test_certificate_authority();
    relay.context.use_certificate_chain(asio::buffer(authority.server_certificate_pem));
    relay.context.use_private_key(asio::buffer(authority.server_key_pem), asio::ssl::context::pem);
    const std::string failure = io->run(
        [&]() -> asio::awaitable<std::string> {
          const auto executor = co_await asio::this_coro::executor;
          relay.acceptor.emplace(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          relay.acceptor->set_option(asio::socket_base::receive_buffer_size(4096));
          auto roots = relay_tls_load_platform_roots();
          if (!roots) co_return roots.error().display();
          auto config = relay_tls_client_config(std::move(*roots), {authority.ca_certificate_pem});
          if (!config) co_return config.error().display();
          const auto strand = asio::make_strand(executor);
          auto stream = std::make_unique<RelayStream>(strand, *config);
          auto name = relay_tls_name_parse("127.0.0.1");
          if (!name || !relay_tls_bind_name(stream->tls.native_handle(), *name)) co_return "no name";
          auto& client = stream->tls.next_layer();
          client.open(tcp::v4());
          client.set_option(asio::socket_base::send_buffer_size(4096));
          auto accept = [&]() -> asio::awaitable<void> {
            auto socket = co_await relay.acceptor->async_accept(asio::use_awaitable);
            relay.stream.emplace(std::move(socket), relay.context);
            co_await relay.stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
          };
          auto connect = [&]() -> asio::awaitable<void> {
            co_await client.async_connect(relay.acceptor->local_endpoint(), asio::use_awaitable);
            co_await stream->tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
          };
          co_await (accept() && connect());
          stun::TurnAllocationAuth auth{"1700000000:device", "veltrino.test", {'n'},
                                        stun::turn_long_term_key("1700000000:device", "veltrino.test", "s"),
                                        stun::SocketAddress(relay.acceptor->local_endpoint().address(),
                                                            relay.acceptor->local_endpoint().port())};
          socket = turn_allocation_into_quic_socket(
              TurnAllocation{std::move(auth), kRelayed, 600, 240s, std::move(stream), strand}, clock);
          {
            auto& shared = *socket->shared();
            std::lock_guard lock(shared.channels_mutex);
            turn_channel_number_assign(shared.channels, kPeer, clock->now());
            turn_channel_table_insert(shared.channels, kPeer, kChannel);
          }
          adapter = socket->datagram_socket();
          co_return std::string();
        }(),
        20s);
    ASSERT_EQ(failure, "");
  }

  void TearDown() override {
    if (!io) return;
    io->run(
        [&]() -> asio::awaitable<void> {
          std::optional<RelaySocketTasks> tasks;
          if (socket) tasks = socket->tasks();
          adapter.reset();
          socket.reset();
          clock->abort_sleepers();
          if (tasks) co_await tasks->join();
          relay.stream.reset();
          relay.acceptor.reset();
        }(),
        20s);
  }

  std::unique_ptr<test::NamespaceIoThread> io;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  HeldRelay relay;
  std::shared_ptr<RelaySocket> socket;
  std::unique_ptr<DatagramSocket> adapter;
};

// Datagram `index` of the run: its number in the first bytes, so order shows.
std::vector<std::uint8_t> numbered(std::uint32_t index) {
  std::vector<std::uint8_t> bytes(kPayload, 0x5a);
  bytes[0] = static_cast<std::uint8_t>(index >> 16);
  bytes[1] = static_cast<std::uint8_t>(index >> 8);
  bytes[2] = static_cast<std::uint8_t>(index);
  return bytes;
}

// Offers batches from datagram `first` on until the socket takes less than a batch (the
// queue is full then); how many it took, and what the next offer took.
struct Offered {
  std::uint32_t taken = 0;
  std::optional<std::size_t> taken_when_held;
  std::string error;
};

asio::awaitable<Offered> offer_until_held(DatagramSocket& adapter, std::uint32_t first) {
  Offered out;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int round = 0; round < 4000; ++round) {
    payloads.clear();
    std::vector<DatagramOut> batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
      payloads.push_back(numbered(first + out.taken + static_cast<std::uint32_t>(i)));
    }
    for (const auto& payload : payloads) batch.push_back(DatagramOut{kPeer, payload});
    auto sent = adapter.send_batch(batch);
    if (!sent) {
      out.error = sent.error().message();
      co_return out;
    }
    out.taken += static_cast<std::uint32_t>(*sent);
    if (*sent < kBatch) {
      auto again = adapter.send_batch(batch);
      if (again) out.taken_when_held = *again;
      co_return out;
    }
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  out.error = "the queue never filled";
  co_return out;
}

TEST_F(RelayTlsWriter, AFullQueueHoldsTheEndpointUntilTheRelayReadsAgain) {
  // The writer may still be moving frames into the connection when the queue first
  // fills; the socket is offered more until a wait for room lasts.
  std::uint32_t taken = 0;
  std::future<std::error_code> writable;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const Offered offered = io->run(offer_until_held(*adapter, taken), 60s);
    ASSERT_EQ(offered.error, "");
    // Held: the next offer takes nothing.
    EXPECT_EQ(offered.taken_when_held, std::optional<std::size_t>(0));
    taken += offered.taken;
    writable = io->spawn(adapter->wait_writable());
    if (writable.wait_for(300ms) == std::future_status::timeout) break;
    ASSERT_FALSE(writable.get());
  }
  ASSERT_TRUE(writable.valid());
  EXPECT_GE(taken, kRelayWriterRoom);

  // The relay reads every frame; the held datagram goes out last, after all the others.
  // Named, so that its captures outlive the coroutine that runs on after spawn returns.
  const auto read_all = [&]() -> asio::awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> order;
    std::vector<std::uint8_t> frame(kFramed);
    for (std::uint32_t i = 0; i < taken; ++i) {
      boost::system::error_code error;
      co_await asio::async_read(*relay.stream, asio::buffer(frame),
                                asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      if (frame[0] != 0x40 || frame[1] != 0x00) break;
      order.push_back((std::uint32_t{frame[4]} << 16) | (std::uint32_t{frame[5]} << 8) | frame[6]);
    }
    co_return order;
  };
  auto read = io->spawn(read_all());
  ASSERT_EQ(writable.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(writable.get());
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  const auto order = read.get();
  ASSERT_EQ(order.size(), taken);
  for (std::uint32_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(socket->shared()->sent_channel_data.load(), taken);

  // Room again: a whole batch is taken.
  const auto resumed = io->run([&]() -> asio::awaitable<std::size_t> {
    const auto payload = numbered(taken);
    const std::vector<DatagramOut> batch{{kPeer, payload}};
    auto sent = adapter->send_batch(batch);
    co_return sent ? *sent : 0;
  }());
  EXPECT_EQ(resumed, 1U);
}

}  // namespace
}  // namespace orb::mesh
