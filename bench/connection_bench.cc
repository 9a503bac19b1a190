// The connection layer between two devices of a test LAN (namespaces on a bridge that
// the benchmark builds itself; nothing leaves them), and the in-process pipe:
// - ConnectPeer/OneLive: connect_peer to one listening address;
// - ConnectPeer/OneLiveAmongFifteenDead: the same address among fifteen whose SYNs
//   vanish, all dialled at once; the dead dials are cancelled when the live one wins;
// - Throughput/TcpPeerConnection and Throughput/RawAsioSocket: 1 GiB from one device to
//   the other, written in 1 MiB pieces through a TCP PeerConnection and through the bare
//   Asio socket of an identical dial (Nagle off, same buffers), in the same run;
// - Throughput/DuplexPipe: 1 GiB through the WebRTC byte pipe, one writer and one reader.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/webrtc/duplex_pipe.h"
#include "orb/mesh/connection/peer_connection.h"
#include "orb/mesh/connection/tcp_dial.h"
#include "orb/rt/clock.h"
#include "support/lan_addresses.h"
#include "support/namespace_io_thread.h"
#include "support/test_lan.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using orb::mesh::SocketAddress;

constexpr std::size_t kTransferBytes = std::size_t{1} << 30;
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr const char* kPeerAddress = "198.18.0.12";

asio::awaitable<std::shared_ptr<tcp::acceptor>> listen_on(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_shared<tcp::acceptor>(executor,
                                            tcp::endpoint(asio::ip::make_address(address), 0));
}

// Takes every connection the connect benchmarks make and closes it, so their dials never
// fill the accept queue.
asio::awaitable<void> accept_and_close(std::shared_ptr<tcp::acceptor> listener) {
  for (;;) {
    auto [error, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
  }
}

SocketAddress address_of(const tcp::acceptor& listener) {
  return SocketAddress{listener.local_endpoint().address(), listener.local_endpoint().port(), 0};
}

// Two devices, the dialler's io thread, the peer's io thread and two listeners there (one
// for the connect benchmarks, one for the transfers); built once and shared by every
// benchmark.
struct Rig {
  orb::test::TestLan lan;
  std::unique_ptr<orb::test::NamespaceIoThread> dialler;
  std::unique_ptr<orb::test::NamespaceIoThread> peer;
  std::shared_ptr<tcp::acceptor> connect_listener;
  std::shared_ptr<tcp::acceptor> listener;
  std::vector<SocketAddress> dead;
  orb::rt::SteadyClock clock;

  SocketAddress connect_target() const { return address_of(*connect_listener); }
  SocketAddress live() const { return address_of(*listener); }
};

Rig* rig(benchmark::State& state) {
  static std::optional<Rig> built;
  static std::string failure;
  if (!built && failure.empty()) {
    auto lan = orb::test::TestLan::create(2);
    if (!lan) {
      failure = lan.error();
    } else {
      auto dialler = orb::test::NamespaceIoThread::start(lan->netns_path(1));
      auto peer = orb::test::NamespaceIoThread::start(lan->netns_path(2));
      if (!dialler || !peer) {
        failure = !dialler ? dialler.error() : peer.error();
      } else {
        auto connect_listener = (*peer)->run(listen_on(kPeerAddress));
        auto listener = (*peer)->run(listen_on(kPeerAddress));
        (*peer)->spawn(accept_and_close(connect_listener));
        built.emplace(Rig{std::move(*lan),
                          std::move(*dialler),
                          std::move(*peer),
                          std::move(connect_listener),
                          std::move(listener),
                          {},
                          {}});
        for (int index = 0; index < 15 && failure.empty(); ++index) {
          const std::string address = "198.18.1." + std::to_string(200 + index);
          if (auto dead = orb::test::add_dead_address(built->lan, 1, address); !dead) {
            failure = dead.error();
          }
          built->dead.push_back(SocketAddress{asio::ip::make_address(address), 40000, 0});
        }
      }
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return nullptr;
  }
  return &*built;
}

asio::awaitable<bool> connect_once(const orb::mesh::ConnectPeerParams& params,
                                   orb::rt::Clock& clock) {
  auto result = co_await orb::mesh::connect_peer(params, clock);
  co_return result.has_value();
}

void run_connect(benchmark::State& state, bool with_dead) {
  Rig* setup = rig(state);
  if (!setup) return;
  orb::mesh::ConnectPeerParams params;
  params.device_id = orb::proto::uuid_new_v4();
  params.route = orb::mesh::SendRoute::StreamOnly;
  if (with_dead) params.tcp_addresses = setup->dead;
  params.tcp_addresses.push_back(setup->connect_target());
  for (auto _ : state) {
    if (!setup->dialler->run(connect_once(params, setup->clock))) {
      state.SkipWithError("connect_peer failed");
      return;
    }
  }
}

void BM_ConnectPeerOneLive(benchmark::State& state) {
  run_connect(state, false);
}
BENCHMARK(BM_ConnectPeerOneLive)
    ->Name("ConnectPeer/OneLive")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ConnectPeerOneLiveAmongFifteenDead(benchmark::State& state) {
  run_connect(state, true);
}
BENCHMARK(BM_ConnectPeerOneLiveAmongFifteenDead)
    ->Name("ConnectPeer/OneLiveAmongFifteenDead")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Reads until end-of-stream; gives the byte count.
asio::awaitable<std::size_t> drain(std::shared_ptr<tcp::acceptor> listener) {
  tcp::socket socket = co_await listener->async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> buffer(kPiece);
  std::size_t total = 0;
  for (;;) {
    auto [error, count] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    total += count;
    if (error) co_return total;
  }
}

asio::awaitable<bool> send_through(bool through_peer_connection, SocketAddress target,
                                   orb::rt::Clock& clock) {
  auto dialled = co_await orb::mesh::mesh_tcp_connect_configured(target, 5s, std::nullopt,
                                                                 std::nullopt, clock);
  if (!dialled) co_return false;
  const std::vector<std::uint8_t> piece(kPiece, 0x5a);
  if (through_peer_connection) {
    orb::mesh::PeerConnection connection{orb::mesh::PeerConnection::Tcp{std::move(*dialled)}};
    for (std::size_t sent = 0; sent < kTransferBytes;) {
      std::span<const std::uint8_t> rest(piece.data(), std::min(kPiece, kTransferBytes - sent));
      while (!rest.empty()) {
        auto written = co_await orb::mesh::peer_stream_poll_write(connection, rest);
        if (!written) co_return false;
        rest = rest.subspan(*written);
        sent += *written;
      }
    }
  } else {
    tcp::socket socket = std::move(*dialled);
    for (std::size_t sent = 0; sent < kTransferBytes;) {
      std::span<const std::uint8_t> rest(piece.data(), std::min(kPiece, kTransferBytes - sent));
      while (!rest.empty()) {
        auto [error, written] = co_await socket.async_write_some(
            asio::buffer(rest.data(), rest.size()), asio::as_tuple(asio::use_awaitable));
        if (error) co_return false;
        rest = rest.subspan(written);
        sent += written;
      }
    }
  }
  co_return true;
}

void run_throughput(benchmark::State& state, bool through_peer_connection) {
  Rig* setup = rig(state);
  if (!setup) return;
  for (auto _ : state) {
    auto received = setup->peer->spawn(drain(setup->listener));
    const bool sent =
        setup->dialler->run(send_through(through_peer_connection, setup->live(), setup->clock),
                            std::chrono::minutes(5));
    if (!sent || received.wait_for(std::chrono::minutes(1)) != std::future_status::ready ||
        received.get() != kTransferBytes) {
      state.SkipWithError("the transfer did not arrive whole");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
}

void BM_TcpPeerConnection(benchmark::State& state) {
  run_throughput(state, true);
}
BENCHMARK(BM_TcpPeerConnection)
    ->Name("Throughput/TcpPeerConnection")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawAsioSocket(benchmark::State& state) {
  run_throughput(state, false);
}
BENCHMARK(BM_RawAsioSocket)
    ->Name("Throughput/RawAsioSocket")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

asio::awaitable<void> pipe_writer(orb::mesh::DuplexEnd end) {
  const std::vector<std::uint8_t> piece(kPiece, 0x5a);
  for (std::size_t sent = 0; sent < kTransferBytes;) {
    std::span<const std::uint8_t> rest(piece.data(), std::min(kPiece, kTransferBytes - sent));
    while (!rest.empty()) {
      auto written = co_await end.write_some(rest);
      if (!written) co_return;
      rest = rest.subspan(*written);
      sent += *written;
    }
  }
}

asio::awaitable<std::size_t> pipe_reader(orb::mesh::DuplexEnd end) {
  std::vector<std::uint8_t> buffer(kPiece);
  std::size_t total = 0;
  for (;;) {
    auto count = co_await end.read_some(buffer);
    if (!count || *count == 0) co_return total;
    total += *count;
  }
}

void BM_DuplexPipe(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context context;
    auto [near, far] = orb::mesh::duplex_pipe();
    std::size_t received = 0;
    asio::co_spawn(context, pipe_writer(std::move(near)), asio::detached);
    asio::co_spawn(context, pipe_reader(std::move(far)),
                   [&received](std::exception_ptr, std::size_t total) { received = total; });
    context.run();
    if (received != kTransferBytes) {
      state.SkipWithError("the pipe lost bytes");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
}
BENCHMARK(BM_DuplexPipe)
    ->Name("Throughput/DuplexPipe")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
