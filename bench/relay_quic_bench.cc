// QUIC through a real coturn against direct QUIC of the same bytes, in one run, so the
// figures read as ratios. Everything lives on a test internet the benchmark builds
// (namespaces; needs root): coturn on its wan namespace with TLS on a leaf of a test CA
// only this benchmark trusts, two devices behind symmetric NAT routers that reach each
// other only through their allocations, and two devices on one LAN that talk directly.
// - Throughput/Direct: 1 GiB over one stream between the two LAN devices, at the relay's
//   payload (no path MTU discovery), written in 1 MiB owned buffers;
// - Throughput/RelayedUdp, Throughput/RelayedTls: the same bytes between the devices
//   behind the symmetric routers, each endpoint on its relay socket, peers let in by
//   channel bindings.
// Counters: CPU seconds per GiB on each side (each side's io thread, which runs the
// endpoint and the relay socket's tasks) and for coturn's process; the relayed ones the
// share of datagrams the sender sent as ChannelData, the datagrams dropped because an
// inbound relay queue was full, the throughput against Direct's, and datagrams per send
// call, of the endpoint's socket and of the relay's UDP carrier (a sendmmsg each).
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

#include "orb/mesh/connection/turn_server_address.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/mesh/turn/relay_socket.h"
#include "process_figures.h"
#include "support/coturn_server.h"
#include "quic_keys.h"
#include "support/namespace_io_thread.h"
#include "support/signaling_test_server.h"
#include "support/test_internet.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace orb;
using namespace orb::mesh;
using orb::bench::public_of;
using orb::bench::random_key;
using orb::bench::thread_cpu_seconds;
using namespace std::chrono_literals;

constexpr std::size_t kTransferBytes = std::size_t{1} << 30;
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::uint16_t kDirectPort = 40710;
// The relay's payload to an IPv4 server for an IPv4 relayed address; the direct run uses
// it too, so both sides move the same packets.
constexpr std::uint16_t kPayload = 1425;

struct Device {
  test::InternetHost host;
  std::unique_ptr<test::NamespaceIoThread> io;
  identity::DeviceSigningKey key = random_key();
  std::shared_ptr<RelaySocket> relay;
  std::shared_ptr<QuicEndpoint> endpoint;
};

// One pair of devices with an endpoint each; the listener's address is what the sender
// dials.
struct Pair {
  Device sender;
  Device listener;
  udp::endpoint listener_address;
};

void stop(Device& device) {
  if (!device.io) return;
  device.io->run(
      [&device]() -> asio::awaitable<void> {
        std::optional<RelaySocketTasks> tasks;
        if (device.relay) tasks = device.relay->tasks();
        device.endpoint.reset();
        device.relay.reset();
        if (tasks) co_await tasks->join();
      }(),
      20s);
}

struct Rig {
  std::optional<test::TestInternet> internet;
  std::optional<test::CoturnServer> coturn;
  test::InternetHost turn_host;
  std::string ca_pem;
  Pair direct;
  Pair relayed_udp;
  Pair relayed_tls;
  double direct_bytes_per_second = 0;

  static Rig& get() {
    static Rig rig;
    return rig;
  }

  Rig() {
    auto created = test::TestInternet::create();
    if (!created) throw std::runtime_error(created.error());
    internet.emplace(std::move(*created));
    auto host = internet->add_server("turn");
    if (!host) throw std::runtime_error(host.error());
    turn_host = *host;
    const auto authority = test::make_test_certificate_authority({host->ipv4});
    ca_pem = authority.ca_certificate_pem;
    test::CoturnOptions options{*host, "bench-secret"};
    options.tls = test::TlsIdentityPem{authority.server_certificate_pem, authority.server_key_pem};
    auto server = test::CoturnServer::start(options);
    if (!server) throw std::runtime_error(server.error());
    coturn.emplace(std::move(*server));

    auto lan = internet->add_lan(test::Nat::PortPreserving);
    if (!lan) throw std::runtime_error(lan.error());
    for (auto* device : {&direct.sender, &direct.listener}) add_device(*device, *lan);
    start_direct();
    for (auto* pair : {&relayed_udp, &relayed_tls}) {
      for (auto* device : {&pair->sender, &pair->listener}) {
        auto symmetric = internet->add_lan(test::Nat::Symmetric);
        if (!symmetric) throw std::runtime_error(symmetric.error());
        add_device(*device, *symmetric);
      }
    }
    start_relayed(relayed_udp, false);
    start_relayed(relayed_tls, true);
  }

  ~Rig() {
    for (auto* pair : {&direct, &relayed_udp, &relayed_tls}) {
      stop(pair->sender);
      stop(pair->listener);
    }
  }

  void add_device(Device& device, std::size_t lan) {
    auto added = internet->add_device(lan);
    if (!added) throw std::runtime_error(added.error());
    device.host = *added;
    auto io = test::NamespaceIoThread::start(added->netns_path());
    if (!io) throw std::runtime_error(io.error());
    device.io = std::move(*io);
  }

  void start_direct() {
    const auto values = relay_transport_values(kPayload);
    for (auto* device : {&direct.sender, &direct.listener}) {
      const bool listens = device == &direct.listener;
      const std::string failure = device->io->run(
          [&]() -> asio::awaitable<std::string> {
            const udp::endpoint local(asio::ip::make_address(device->host.ipv4), listens ? kDirectPort : 0);
            auto socket = udp_datagram_socket_bind(co_await asio::this_coro::executor, local);
            if (!socket) co_return socket.error().message();
            std::shared_ptr<QuicServerConfig> config;
            if (listens) {
              auto built = quic_server_config_build(device->key);
              if (!built) co_return "no server configuration";
              config = *built;
            }
            auto endpoint = QuicEndpoint::create(co_await asio::this_coro::executor, std::move(*socket),
                                                 config, values);
            if (!endpoint) co_return endpoint.error().display();
            device->endpoint = *endpoint;
            co_return std::string();
          }(),
          20s);
      if (!failure.empty()) throw std::runtime_error(failure);
    }
    direct.listener_address = udp::endpoint(asio::ip::make_address(direct.listener.host.ipv4), kDirectPort);
  }

  TurnServerEntry entry(bool tls) const {
    const std::string user_name = std::to_string(std::time(nullptr) + 36000) + ":bench";
    const auto address = tls ? coturn->tls_address_v4() : coturn->udp_address_v4();
    TurnServerEntry entry{address.address().to_string() + ":" + std::to_string(address.port()), user_name,
                          test::CoturnServer::rest_password("bench-secret", user_name), std::nullopt};
    if (tls) entry.tls_name = RelayTlsAddressName{turn_host.ipv4};
    return entry;
  }

  // Each device takes an allocation at the address the race picks and an endpoint on it;
  // then each lets the other's relayed address in by a channel.
  void start_relayed(Pair& pair, bool tls) {
    for (auto* device : {&pair.sender, &pair.listener}) {
      const bool listens = device == &pair.listener;
      TurnServerAddressEnvironment environment;
      environment.allocate.extra_roots_pem = {ca_pem};
      const std::string failure = device->io->run(
          [&]() -> asio::awaitable<std::string> {
            const auto executor = co_await asio::this_coro::executor;
            auto picked = co_await quic_turn_server_address(executor, entry(tls),
                                                            RelayFamily::IPv4, environment);
            if (!picked) co_return picked.error().display();
            device->relay = picked->relay;
            std::shared_ptr<QuicServerConfig> config;
            if (listens) {
              auto built = quic_server_config_build(device->key);
              if (!built) co_return "no server configuration";
              config = *built;
            }
            auto endpoint = QuicEndpoint::create(device->relay->strand(), device->relay->datagram_socket(),
                                                 config, relay_transport_values(device->relay->max_payload()));
            if (!endpoint) co_return endpoint.error().display();
            device->endpoint = *endpoint;
            co_return std::string();
          }(),
          20s);
      if (!failure.empty()) throw std::runtime_error(failure + "\n" + coturn->log_text());
    }
    for (auto* device : {&pair.sender, &pair.listener}) {
      const auto peer = (device == &pair.sender ? pair.listener : pair.sender).relay->relayed();
      const std::string failure = device->io->run(
          [&]() -> asio::awaitable<std::string> {
            auto done = co_await turn_bind_channel_or_permit(device->relay->shared(), peer);
            co_return done ? std::string() : done.error().display();
          }(),
          20s);
      if (!failure.empty()) throw std::runtime_error(failure);
    }
    pair.listener_address = pair.listener.relay->relayed();
  }
};

struct Sent {
  std::uint64_t channel_data = 0;
  std::uint64_t send_indications = 0;
  std::uint64_t drops = 0;
};

Sent relay_counts(const Pair& pair) {
  if (!pair.sender.relay) return {};
  const auto& sender = *pair.sender.relay->shared();
  const auto& listener = *pair.listener.relay->shared();
  return {sender.sent_channel_data.load(), sender.sent_send_indications.load(),
          sender.inbound_drops.load() + listener.inbound_drops.load()};
}

void Throughput(benchmark::State& state, Pair Rig::*which) {
  auto& rig = Rig::get();
  Pair& pair = rig.*which;
  const bool relayed = pair.sender.relay != nullptr;
  double sender_cpu = 0, receiver_cpu = 0, coturn_cpu = 0, seconds = 0;
  const Sent before = relay_counts(pair);
  const auto endpoint_before = pair.sender.endpoint->socket_stats();
  const auto carrier_before =
      relayed && pair.sender.relay->shared()->udp ? pair.sender.relay->shared()->udp->stats() : DatagramStats{};
  for (auto _ : state) {
    const double coturn_start = bench::process_cpu_seconds(rig.coturn->pid());
    const auto started = std::chrono::steady_clock::now();
    auto receive_body = [&]() -> asio::awaitable<std::size_t> {
      const double cpu = thread_cpu_seconds();
      auto accepted = co_await quic_accept_authenticated(*pair.listener.endpoint);
      if (!accepted) co_return 0;
      auto stream = co_await quic_accept_bidi_stream(*accepted->connection);
      if (!stream) co_return 0;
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
    auto received = pair.listener.io->spawn(receive_body());
    const std::string sent = pair.sender.io->run(
        [&]() -> asio::awaitable<std::string> {
          const double cpu = thread_cpu_seconds();
          auto dialed = co_await quic_dial_peer(*pair.sender.endpoint, pair.listener_address, pair.sender.key,
                                                public_of(pair.listener.key));
          if (!dialed) co_return dialed.error().display();
          auto stream = co_await dialed->connection->open_bidi_stream();
          if (!stream) co_return stream.error().display();
          for (std::size_t offset = 0; offset < kTransferBytes; offset += kPiece) {
            auto wrote = co_await stream->send->write_owned(std::vector<std::uint8_t>(kPiece, 0x5a));
            if (!wrote) co_return wrote.error().display();
          }
          if (!co_await stream->send->finish()) co_return "finish failed";
          co_await quic_wait_stream_acknowledged(*stream->send);
          sender_cpu += thread_cpu_seconds() - cpu;
          co_return std::string();
        }(),
        std::chrono::minutes(10));
    if (!sent.empty()) {
      state.SkipWithError(sent.c_str());
      return;
    }
    if (received.wait_for(2min) != std::future_status::ready || received.get() != kTransferBytes) {
      state.SkipWithError("bytes missing");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    coturn_cpu += bench::process_cpu_seconds(rig.coturn->pid()) - coturn_start;
  }
  const double gib = static_cast<double>(kTransferBytes) * state.iterations() / (1u << 30);
  state.SetBytesProcessed(static_cast<std::int64_t>(kTransferBytes) * state.iterations());
  state.counters["sender_cpu_s_per_gib"] = sender_cpu / gib;
  state.counters["receiver_cpu_s_per_gib"] = receiver_cpu / gib;
  state.counters["coturn_cpu_s_per_gib"] = coturn_cpu / gib;
  const auto endpoint_after = pair.sender.endpoint->socket_stats();
  state.counters["sender_datagrams_per_send_call"] =
      static_cast<double>(endpoint_after.datagrams_sent - endpoint_before.datagrams_sent) /
      std::max<std::uint64_t>(endpoint_after.send_calls - endpoint_before.send_calls, 1);
  const double bytes_per_second = static_cast<double>(kTransferBytes) * state.iterations() / seconds;
  if (!relayed) {
    rig.direct_bytes_per_second = bytes_per_second;
    return;
  }
  if (rig.direct_bytes_per_second > 0) {
    state.counters["throughput_to_direct"] = bytes_per_second / rig.direct_bytes_per_second;
  }
  if (!relayed) return;
  const Sent after = relay_counts(pair);
  const double channel_data = static_cast<double>(after.channel_data - before.channel_data);
  const double indications = static_cast<double>(after.send_indications - before.send_indications);
  state.counters["channel_data_share"] = channel_data / std::max(channel_data + indications, 1.0);
  state.counters["inbound_drops"] = static_cast<double>(after.drops - before.drops);
  if (pair.sender.relay->shared()->udp) {
    const auto carrier_after = pair.sender.relay->shared()->udp->stats();
    state.counters["carrier_datagrams_per_sendmmsg"] =
        static_cast<double>(carrier_after.datagrams_sent - carrier_before.datagrams_sent) /
        std::max<std::uint64_t>(carrier_after.send_calls - carrier_before.send_calls, 1);
  }
}

BENCHMARK_CAPTURE(Throughput, Direct, &Rig::direct)
    ->Name("Throughput/Direct")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Throughput, RelayedUdp, &Rig::relayed_udp)
    ->Name("Throughput/RelayedUdp")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Throughput, RelayedTls, &Rig::relayed_tls)
    ->Name("Throughput/RelayedTls")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
