// One QUIC connection between two devices of a test LAN (namespaces the benchmark
// builds itself; nothing leaves them) against a raw TCP copy between the same two
// devices in the same run:
// - Throughput/Quic: 256 MiB over one stream, written in 1 MiB owned buffers; counters
//   for CPU seconds per GiB on each side (each side's io thread) and datagrams per
//   send and receive system call;
// - Throughput/QuicEightStreams: the same bytes over eight streams written side by side
//   (a batch's files in flight), with how evenly the streams end;
// - Throughput/RawTcp: the same bytes over a plain Asio TCP socket (1 MiB writes);
// - FirstByte/FullHandshake and FirstByte/ZeroRtt: from the dial to the first byte the
//   listener reads, with no session to resume and with a resumed one;
// - PingPong/Quic/N: one stream's 40-byte message echoed back by the listener while N
//   other streams of the same connection carry data (a folder's header, proposal and
//   checkpoint among the files in flight); median and p90 round trip in microseconds.
//   PingPong/Quic/0 is its own baseline, PingPong/RawTcp/N the same over TCP sockets
//   (N other connections carrying data) in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "quic_keys.h"
#include "support/namespace_io_thread.h"
#include "support/test_lan.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace orb::mesh;
using orb::bench::public_of;
using orb::bench::random_key;
using orb::bench::thread_cpu_seconds;

constexpr std::size_t kTransferBytes = std::size_t{256} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::uint16_t kQuicPort = 40700;

struct Rig {
  Rig() {
    auto created = orb::test::TestLan::create(2);
    if (!created) throw std::runtime_error(created.error());
    lan.emplace(std::move(*created));
    sender = std::move(*orb::test::NamespaceIoThread::start(lan->netns_path(1)));
    receiver = std::move(*orb::test::NamespaceIoThread::start(lan->netns_path(2)));
    receiver->run([this]() -> asio::awaitable<void> {
      auto started = quic_transfer_listener_start(co_await asio::this_coro::executor,
                                                  udp::endpoint(asio::ip::address_v4::any(), kQuicPort),
                                                  server_key);
      server = *started;
    }());
    sender->run([this]() -> asio::awaitable<void> {
      auto socket = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                             udp::endpoint(asio::ip::address_v4::any(), 0));
      client = *QuicEndpoint::create(co_await asio::this_coro::executor, std::move(*socket), nullptr);
    }());
  }
  ~Rig() {
    sender->run([this]() -> asio::awaitable<void> {
      client.reset();
      co_return;
    }());
    receiver->run([this]() -> asio::awaitable<void> {
      server.reset();
      co_return;
    }());
  }
  udp::endpoint server_address() const {
    return udp::endpoint(asio::ip::make_address(lan->ipv4_address(2)), kQuicPort);
  }

  std::optional<orb::test::TestLan> lan;
  std::unique_ptr<orb::test::NamespaceIoThread> sender;
  std::unique_ptr<orb::test::NamespaceIoThread> receiver;
  orb::identity::DeviceSigningKey client_key = random_key();
  orb::identity::DeviceSigningKey server_key = random_key();
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> client;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// Waits, in steps of 200 us, until `done` reaches `target`.
asio::awaitable<void> wait_count(const std::size_t& done, std::size_t target) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (done < target) {
    pause.expires_after(std::chrono::microseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void QuicThroughput(benchmark::State& state) {
  auto& r = rig();
  double sender_cpu = 0, receiver_cpu = 0;
  for (auto _ : state) {
    auto receive_body = [&]() -> asio::awaitable<std::size_t> {
      const double cpu = thread_cpu_seconds();
      auto accepted = co_await quic_accept_authenticated(*r.server);
      auto stream = co_await quic_accept_bidi_stream(*accepted->connection);
      std::vector<std::uint8_t> buffer(1 << 20);
      std::size_t total = 0;
      for (;;) {
        auto read = co_await stream->recv->read(buffer);
        if (!read || *read == 0) break;
        total += *read;
      }
      receiver_cpu += thread_cpu_seconds() - cpu;
      co_return total;
    };
    auto received = r.receiver->spawn(receive_body());
    auto send_body = [&]() -> asio::awaitable<void> {
      const double cpu = thread_cpu_seconds();
      auto dialed = co_await quic_dial_peer(*r.client, r.server_address(), r.client_key,
                                            public_of(r.server_key));
      auto stream = co_await dialed->connection->open_bidi_stream();
      for (std::size_t sent = 0; sent < kTransferBytes; sent += kPiece) {
        co_await stream->send->write_owned(std::vector<std::uint8_t>(kPiece, 0x5a));
      }
      co_await stream->send->finish();
      co_await quic_wait_stream_acknowledged(*stream->send);
      sender_cpu += thread_cpu_seconds() - cpu;
    };
    r.sender->run(send_body(), std::chrono::minutes(5));
    if (received.get() != kTransferBytes) state.SkipWithError("bytes missing");
  }
  const double gib = static_cast<double>(kTransferBytes) * state.iterations() / (1u << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(kTransferBytes) * state.iterations());
  state.counters["sender_cpu_s_per_gib"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_gib"] = receiver_cpu / gib;
  const auto client_stats = r.client->socket_stats();
  const auto server_stats = r.server->socket_stats();
  state.counters["sender_datagrams_per_send_call"] =
      static_cast<double>(client_stats.datagrams_sent) / std::max<std::uint64_t>(client_stats.send_calls, 1);
  state.counters["receiver_datagrams_per_receive_call"] =
      static_cast<double>(server_stats.datagrams_received) /
      std::max<std::uint64_t>(server_stats.receive_calls, 1);
}
BENCHMARK(QuicThroughput)->Name("Throughput/Quic")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bytes over eight streams of one connection written side by side, as a batch
// of files in flight shares it. Besides the throughput, each stream's end is timed:
// mean_stream_end_fraction is the mean of (its end / the last end). It is near 1 when
// the streams share the link evenly (all end together) and near 0.56 when they go one
// after another, which is what the next file waiting on an ended one sees.
void QuicEightStreams(benchmark::State& state) {
  constexpr std::size_t kStreams = 8;
  constexpr std::size_t kPerStream = kTransferBytes / kStreams;
  auto& r = rig();
  double sender_cpu = 0, receiver_cpu = 0, end_fractions = 0;
  for (auto _ : state) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto receive_body = [&]() -> asio::awaitable<std::vector<double>> {
      const double cpu = thread_cpu_seconds();
      auto accepted = co_await quic_accept_authenticated(*r.server);
      std::vector<double> ends;
      std::size_t total = 0;
      auto read_one = [&](std::unique_ptr<QuicRecvStream> recv) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(1 << 20);
        for (;;) {
          auto read = co_await recv->read(buffer);
          if (!read || *read == 0) break;
          total += *read;
        }
        ends.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      };
      std::vector<std::unique_ptr<QuicSendStream>> replies;  // kept open until the end
      for (std::size_t n = 0; n < kStreams; ++n) {
        auto stream = co_await quic_accept_bidi_stream(*accepted->connection);
        if (!stream) break;
        replies.push_back(std::move(stream->send));
        asio::co_spawn(co_await asio::this_coro::executor, read_one(std::move(stream->recv)),
                       asio::detached);
      }
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (ends.size() < replies.size()) {
        pause.expires_after(std::chrono::microseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
      }
      receiver_cpu += thread_cpu_seconds() - cpu;
      if (total != kTransferBytes) ends.clear();
      co_return ends;
    };
    auto received = r.receiver->spawn(receive_body());
    auto send_body = [&]() -> asio::awaitable<void> {
      const double cpu = thread_cpu_seconds();
      auto dialed = co_await quic_dial_peer(*r.client, r.server_address(), r.client_key,
                                            public_of(r.server_key));
      std::size_t done = 0, started = 0;
      auto write_one = [&](QuicStreamPair stream) -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < kPerStream; sent += kPiece) {
          co_await stream.send->write_owned(std::vector<std::uint8_t>(kPiece, 0x5a));
        }
        co_await stream.send->finish();
        co_await quic_wait_stream_acknowledged(*stream.send);
        ++done;
      };
      for (std::size_t n = 0; n < kStreams; ++n) {
        auto stream = co_await dialed->connection->open_bidi_stream();
        if (!stream) break;
        ++started;
        asio::co_spawn(co_await asio::this_coro::executor, write_one(std::move(*stream)),
                       asio::detached);
      }
      co_await wait_count(done, started);
      sender_cpu += thread_cpu_seconds() - cpu;
    };
    r.sender->run(send_body(), std::chrono::minutes(5));
    const auto ends = received.get();
    if (ends.size() != kStreams) {
      state.SkipWithError("bytes missing");
      return;
    }
    const double last = *std::max_element(ends.begin(), ends.end());
    for (const double end : ends) end_fractions += end / last / kStreams;
  }
  const double gib = static_cast<double>(kTransferBytes) * state.iterations() / (1u << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(kTransferBytes) * state.iterations());
  state.counters["sender_cpu_s_per_gib"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_gib"] = receiver_cpu / gib;
  state.counters["mean_stream_end_fraction"] =
      end_fractions / static_cast<double>(state.iterations());
}
BENCHMARK(QuicEightStreams)->Name("Throughput/QuicEightStreams")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void RawTcpThroughput(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto listener = r.receiver->run([&]() -> asio::awaitable<std::shared_ptr<tcp::acceptor>> {
      co_return std::make_shared<tcp::acceptor>(
          co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address(r.lan->ipv4_address(2)), 0));
    }());
    const auto port = listener->local_endpoint().port();
    auto receive_body = [&]() -> asio::awaitable<std::size_t> {
      auto socket = co_await listener->async_accept(asio::use_awaitable);
      std::vector<std::uint8_t> buffer(1 << 20);
      std::size_t total = 0;
      for (;;) {
        boost::system::error_code error;
        const auto got = co_await socket.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        total += got;
        if (error) break;
      }
      co_return total;
    };
    auto received = r.receiver->spawn(receive_body());
    auto send_body = [&]() -> asio::awaitable<void> {
      tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address(r.lan->ipv4_address(2)), port),
                                    asio::use_awaitable);
      std::vector<std::uint8_t> piece(kPiece, 0x5a);
      for (std::size_t sent = 0; sent < kTransferBytes; sent += kPiece) {
        co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
      }
      socket.shutdown(tcp::socket::shutdown_send);
    };
    r.sender->run(send_body(), std::chrono::minutes(5));
    if (received.get() != kTransferBytes) state.SkipWithError("bytes missing");
    r.receiver->run([&]() -> asio::awaitable<void> {
      listener.reset();
      co_return;
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTransferBytes) * state.iterations());
}
BENCHMARK(RawTcpThroughput)->Name("Throughput/RawTcp")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Takes the next connection and reads the first byte of its first stream.
asio::awaitable<void> accept_and_read_one(std::shared_ptr<QuicEndpoint> server) {
  auto accepted = co_await quic_accept_authenticated(*server);
  if (!accepted) co_return;
  auto stream = co_await quic_accept_bidi_stream(*accepted->connection);
  if (!stream) co_return;
  std::array<std::uint8_t, 1> one{};
  co_await stream->recv->read(one);
}

void FirstByte(benchmark::State& state, bool resume) {
  auto& r = rig();
  for (auto _ : state) {
    state.PauseTiming();
    if (resume) {
      // A completed dial first, so a ticket is stored.
      auto warmed = r.receiver->spawn(accept_and_read_one(r.server));
      r.sender->run([&]() -> asio::awaitable<void> {
        auto dialed = co_await quic_dial_peer(*r.client, r.server_address(), r.client_key,
                                              public_of(r.server_key));
        if (!dialed) throw std::runtime_error(dialed.error().display());
        auto stream = co_await dialed->connection->open_bidi_stream();
        const std::uint8_t one = 1;
        co_await stream->send->write(std::span(&one, 1));
        co_await stream->send->finish();
        auto sessions = (*quic_client_config_for_peer(r.client_key, public_of(r.server_key)))->sessions;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 1000 && sessions->size() == 0; ++i) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }());
      warmed.get();
    }
    state.ResumeTiming();
    auto first = r.receiver->spawn(accept_and_read_one(r.server));
    std::shared_ptr<QuicConnection> held;
    std::optional<QuicStreamPair> held_stream;
    r.sender->run([&]() -> asio::awaitable<void> {
      auto dialed = co_await quic_dial_resumable(*r.client, r.server_address(), r.client_key,
                                                 public_of(r.server_key));
      if (!dialed) throw std::runtime_error(dialed.error().display());
      std::shared_ptr<QuicConnection> connection;
      if (auto* zero = std::get_if<quic_resume::ZeroRtt>(&*dialed)) connection = zero->connection;
      else connection = std::get<quic_resume::Established>(*dialed).connection.connection;
      auto stream = co_await connection->open_bidi_stream();
      const std::uint8_t one = 1;
      co_await stream->send->write(std::span(&one, 1));
      held = connection;
      held_stream = std::move(*stream);
    }());
    first.get();
    state.PauseTiming();
    r.sender->run([&]() -> asio::awaitable<void> {
      held_stream.reset();
      held.reset();
      co_return;
    }());
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(FirstByte, FullHandshake, false)->Name("FirstByte/FullHandshake")->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(FirstByte, ZeroRtt, true)->Name("FirstByte/ZeroRtt")->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();

// Round trips of a small message while other streams or sockets carry data.
constexpr std::size_t kPing = 40;
constexpr std::uint8_t kPingMark = 0x50;  // the first byte of the echoed stream or socket
constexpr int kWarmRounds = 30;
constexpr int kRounds = 400;

void report_round_trips(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) {
    state.SkipWithError("no round trip");
    return;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  state.counters["rounds"] = static_cast<double>(micros.size());
}

// Reads until `target` is full; false at the end of the stream or on an error.
asio::awaitable<bool> quic_read_exactly(QuicRecvStream& recv, std::span<std::uint8_t> target) {
  std::size_t have = 0;
  while (have < target.size()) {
    auto read = co_await recv.read(target.subspan(have));
    if (!read || *read == 0) co_return false;
    have += *read;
  }
  co_return true;
}

void QuicPingPong(benchmark::State& state) {
  const auto bulk = static_cast<std::size_t>(state.range(0));
  auto& r = rig();
  std::vector<double> micros;
  for (auto _ : state) {
    auto receive_body = [&]() -> asio::awaitable<void> {
      auto accepted = co_await quic_accept_authenticated(*r.server);
      std::size_t served = 0;
      auto serve = [&](QuicStreamPair stream) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(1 << 20);
        auto first = co_await stream.recv->read(buffer);
        if (first && *first > 0 && buffer[0] == kPingMark) {
          const std::span<std::uint8_t> message(buffer.data(), kPing);
          bool more = co_await quic_read_exactly(*stream.recv, message.subspan(*first));
          while (more) {
            co_await stream.send->write(message);
            more = co_await quic_read_exactly(*stream.recv, message);
          }
          co_await stream.send->finish();
        } else {
          while (first && *first > 0) first = co_await stream.recv->read(buffer);
        }
        ++served;
      };
      for (std::size_t n = 0; n <= bulk; ++n) {
        auto stream = co_await quic_accept_bidi_stream(*accepted->connection);
        if (!stream) break;
        asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*stream)), asio::detached);
      }
      co_await wait_count(served, bulk + 1);
    };
    auto received = r.receiver->spawn(receive_body());
    auto send_body = [&]() -> asio::awaitable<void> {
      auto dialed = co_await quic_dial_peer(*r.client, r.server_address(), r.client_key,
                                            public_of(r.server_key));
      bool stop = false;
      std::size_t done = 0;
      auto write_bulk = [&](QuicStreamPair stream) -> asio::awaitable<void> {
        while (!stop) {
          auto written = co_await stream.send->write_owned(std::vector<std::uint8_t>(kPiece, 0x5a));
          if (!written) break;
        }
        co_await stream.send->finish();
        co_await quic_wait_stream_acknowledged(*stream.send);
        ++done;
      };
      for (std::size_t n = 0; n < bulk; ++n) {
        auto stream = co_await dialed->connection->open_bidi_stream();
        if (!stream) break;
        asio::co_spawn(co_await asio::this_coro::executor, write_bulk(std::move(*stream)),
                       asio::detached);
      }
      // The data streams reach their pace before the first timed round.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(std::chrono::milliseconds(bulk > 0 ? 50 : 0));
      co_await pause.async_wait(asio::use_awaitable);
      auto ping = co_await dialed->connection->open_bidi_stream();
      std::vector<std::uint8_t> message(kPing, kPingMark);
      for (int round = 0; round < kWarmRounds + kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        co_await ping->send->write(message);
        if (!co_await quic_read_exactly(*ping->recv, message)) break;
        if (round >= kWarmRounds) {
          micros.push_back(std::chrono::duration<double, std::micro>(
                               std::chrono::steady_clock::now() - start)
                               .count());
        }
      }
      stop = true;
      co_await ping->send->finish();
      co_await wait_count(done, bulk);
    };
    r.sender->run(send_body(), std::chrono::minutes(2));
    received.get();
  }
  report_round_trips(state, std::move(micros));
}
BENCHMARK(QuicPingPong)->Name("PingPong/Quic")->Arg(0)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Reads until `target` is full; false at the end or on an error.
asio::awaitable<bool> tcp_read_exactly(tcp::socket& socket, std::span<std::uint8_t> target) {
  boost::system::error_code error;
  co_await asio::async_read(socket, asio::buffer(target.data(), target.size()),
                            asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

void RawTcpPingPong(benchmark::State& state) {
  const auto bulk = static_cast<std::size_t>(state.range(0));
  auto& r = rig();
  std::vector<double> micros;
  const auto address = asio::ip::make_address(r.lan->ipv4_address(2));
  for (auto _ : state) {
    auto listener = r.receiver->run([&]() -> asio::awaitable<std::shared_ptr<tcp::acceptor>> {
      co_return std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor,
                                                tcp::endpoint(address, 0));
    }());
    const auto port = listener->local_endpoint().port();
    auto receive_body = [&]() -> asio::awaitable<void> {
      std::size_t served = 0;
      auto serve = [&](tcp::socket socket) -> asio::awaitable<void> {
        socket.set_option(tcp::no_delay(true));
        std::vector<std::uint8_t> buffer(1 << 20);
        const std::span<std::uint8_t> message(buffer.data(), kPing);
        bool more = co_await tcp_read_exactly(socket, message.first(1));
        if (more && buffer[0] == kPingMark) {
          more = co_await tcp_read_exactly(socket, message.subspan(1));
          while (more) {
            boost::system::error_code error;
            co_await asio::async_write(socket, asio::buffer(message.data(), message.size()),
                                       asio::redirect_error(asio::use_awaitable, error));
            more = !error && co_await tcp_read_exactly(socket, message);
          }
        } else {
          for (boost::system::error_code error; more && !error;) {
            co_await socket.async_read_some(asio::buffer(buffer),
                                            asio::redirect_error(asio::use_awaitable, error));
          }
        }
        ++served;
      };
      for (std::size_t n = 0; n <= bulk; ++n) {
        auto socket = co_await listener->async_accept(asio::use_awaitable);
        asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(socket)), asio::detached);
      }
      co_await wait_count(served, bulk + 1);
    };
    auto received = r.receiver->spawn(receive_body());
    auto send_body = [&]() -> asio::awaitable<void> {
      bool stop = false;
      std::size_t done = 0;
      auto write_bulk = [&](tcp::socket socket) -> asio::awaitable<void> {
        std::vector<std::uint8_t> piece(kPiece, 0x5a);
        while (!stop) {
          boost::system::error_code error;
          co_await asio::async_write(socket, asio::buffer(piece),
                                     asio::redirect_error(asio::use_awaitable, error));
          if (error) break;
        }
        socket.shutdown(tcp::socket::shutdown_send);
        ++done;
      };
      for (std::size_t n = 0; n < bulk; ++n) {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(tcp::endpoint(address, port), asio::use_awaitable);
        asio::co_spawn(co_await asio::this_coro::executor, write_bulk(std::move(socket)),
                       asio::detached);
      }
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(std::chrono::milliseconds(bulk > 0 ? 50 : 0));
      co_await pause.async_wait(asio::use_awaitable);
      tcp::socket ping(co_await asio::this_coro::executor);
      co_await ping.async_connect(tcp::endpoint(address, port), asio::use_awaitable);
      ping.set_option(tcp::no_delay(true));
      std::vector<std::uint8_t> message(kPing, kPingMark);
      for (int round = 0; round < kWarmRounds + kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        co_await asio::async_write(ping, asio::buffer(message), asio::use_awaitable);
        if (!co_await tcp_read_exactly(ping, message)) break;
        if (round >= kWarmRounds) {
          micros.push_back(std::chrono::duration<double, std::micro>(
                               std::chrono::steady_clock::now() - start)
                               .count());
        }
      }
      stop = true;
      ping.shutdown(tcp::socket::shutdown_send);
      co_await wait_count(done, bulk);
    };
    r.sender->run(send_body(), std::chrono::minutes(2));
    received.get();
    r.receiver->run([&]() -> asio::awaitable<void> {
      listener.reset();
      co_return;
    }());
  }
  report_round_trips(state, std::move(micros));
}
BENCHMARK(RawTcpPingPong)->Name("PingPong/RawTcp")->Arg(0)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
