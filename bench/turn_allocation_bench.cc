// What one TURN allocation costs against one Binding round trip to the same coturn, in
// one run, so the figures read as a ratio: a device behind a port-preserving router on
// the test internet asks coturn for a Binding, for an allocation over UDP and for one
// over TLS (a leaf of a test CA that only this benchmark trusts). Needs root.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "orb/mesh/turn/turn_allocate.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "support/coturn_server.h"
#include "support/namespace_io_thread.h"
#include "support/signaling_test_server.h"
#include "support/test_internet.h"

namespace {

namespace asio = boost::asio;
using namespace orb;
using namespace std::chrono_literals;

struct Rig {
  std::optional<test::TestInternet> internet;
  std::optional<test::CoturnServer> coturn;
  std::string ca_pem;
  std::string tls_name;
  std::unique_ptr<test::NamespaceIoThread> io;
  std::string user_name;
  std::string password;
  // Every allocation is kept: a socket closed and its port given out again would reach
  // coturn on the 5-tuple of an allocation it still holds, which it refuses (437).
  std::vector<mesh::TurnAllocation> kept;

  static Rig& get() {
    static Rig rig = build();
    return rig;
  }

  static Rig build() {
    Rig rig;
    auto internet = test::TestInternet::create();
    if (!internet) throw std::runtime_error(internet.error());
    rig.internet.emplace(std::move(*internet));
    auto host = rig.internet->add_server("turn");
    if (!host) throw std::runtime_error(host.error());
    const auto authority = test::make_test_certificate_authority({host->ipv4});
    test::CoturnOptions options{*host, "bench-secret"};
    options.tls = test::TlsIdentityPem{authority.server_certificate_pem, authority.server_key_pem};
    auto coturn = test::CoturnServer::start(options);
    if (!coturn) throw std::runtime_error(coturn.error());
    rig.coturn.emplace(std::move(*coturn));
    rig.ca_pem = authority.ca_certificate_pem;
    rig.tls_name = host->ipv4;
    auto lan = rig.internet->add_lan(test::Nat::PortPreserving);
    if (!lan) throw std::runtime_error(lan.error());
    auto device = rig.internet->add_device(*lan);
    if (!device) throw std::runtime_error(device.error());
    auto io = test::NamespaceIoThread::start(device->netns_path());
    if (!io) throw std::runtime_error(io.error());
    rig.io = std::move(*io);
    rig.user_name = std::to_string(std::time(nullptr) + 36000) + ":bench";
    rig.password = test::CoturnServer::rest_password("bench-secret", rig.user_name);
    return rig;
  }

  void allocate(bool tls, bool preloaded_roots = false) {
    mesh::TurnAllocateEnvironment environment;
    environment.extra_roots_pem = {ca_pem};
    if (preloaded_roots) {
      static const auto roots = mesh::relay_tls_load_platform_roots();
      environment.load_roots = [] { return roots; };
    }
    mesh::TurnAllocateRequest request{
        240s,
        tls ? coturn->tls_address_v4() : coturn->udp_address_v4(),
        tls ? std::optional<std::string>(tls_name) : std::nullopt,
        user_name,
        password,
        mesh::RelayFamily::IPv4};
    const std::string failure = io->run(
        [&]() -> asio::awaitable<std::string> {
          const auto executor = co_await asio::this_coro::executor;
          auto allocated = co_await mesh::turn_allocation_take(executor,
                                                        environment, request);
          if (!allocated) co_return allocated.error().display();
          kept.push_back(std::move(*allocated));
          co_return std::string();
        }(),
        30s);
    if (!failure.empty()) throw std::runtime_error(failure + "\n" + coturn->log_text());
  }
};

void BM_BindingRoundTrip(benchmark::State& state) {
  auto& rig = Rig::get();
  for (auto _ : state) {
    const bool answered = rig.io->run(
        [&]() -> asio::awaitable<bool> {
          rt::SteadyClock clock;
          auto socket = mesh::udp_datagram_socket_bind(
              co_await asio::this_coro::executor,
              {asio::ip::make_address("0.0.0.0"), 0});
          if (!socket) co_return false;
          auto mapped =
              co_await mesh::stun_binding_query(**socket, clock, rig.coturn->udp_address_v4());
          co_return mapped.has_value();
        }(),
        30s);
    if (!answered) state.SkipWithError("no Binding answer");
  }
}
BENCHMARK(BM_BindingRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_AllocateOverUdp(benchmark::State& state) {
  auto& rig = Rig::get();
  for (auto _ : state) rig.allocate(false);
}
BENCHMARK(BM_AllocateOverUdp)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_AllocateOverTls(benchmark::State& state) {
  auto& rig = Rig::get();
  for (auto _ : state) rig.allocate(true);
}
BENCHMARK(BM_AllocateOverTls)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The same with the platform's trust store read once beforehand, which shows how much of
// an allocation over TLS is the reading of the store that every allocation does.
void BM_AllocateOverTlsPreloadedRoots(benchmark::State& state) {
  auto& rig = Rig::get();
  for (auto _ : state) rig.allocate(true, true);
}
BENCHMARK(BM_AllocateOverTlsPreloadedRoots)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
