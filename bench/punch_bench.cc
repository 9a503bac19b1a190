// Time to a punched QUIC connection across two port-preserving routers of the test
// internet (the peer punching back, as it does on an offer) with 1, 8 and 32 pairs to
// dial, against a plain QUIC dial of the same peer through a port forward on its router;
// and a cold gather of an endpoint set (eight addresses with their STUN queries, a TURN
// allocation and its relayed endpoint) against one STUN round trip to the same coturn.
// One run, one connection or gather per repetition, so the medians read as ratios.
// Needs root.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <memory>
#include <optional>
#include <sodium.h>

#include "orb/mesh/candidates/punch_back.h"
#include "orb/mesh/candidates/punch_dial.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "orb/mesh/turn/turn_allocate.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "support/coturn_server.h"
#include "support/namespace_io_thread.h"
#include "support/test_internet.h"

namespace {

namespace asio = boost::asio;
using namespace orb;
using namespace std::chrono_literals;

// The port is shared by three places that must agree: the forwarding rule on the peer's router,
// the listener bound on the peer's host, and the target of the plain dial.
constexpr std::uint16_t kForwardedPort = 40700;
// Given to coturn at its start and used again to derive the TURN password in the cold gather, so
// both have to use this one constant.
constexpr const char* kSecret = "bench-secret";

identity::DeviceSigningKey random_key() {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  return identity::DeviceSigningKey::from_secret(secret);
}

mesh::QuicKey public_of(const identity::DeviceSigningKey& key) {
  mesh::QuicKey out{};
  std::copy(key.public_key().begin(), key.public_key().end(), out.begin());
  return out;
}

// One end of the connection: a host on its own LAN, an I/O thread in that host's namespace, and a
// fresh random key. Members are destroyed in reverse order, so both endpoint sets are released
// before the I/O thread they were bound on; keep `io` declared above them.
struct Side {
  test::InternetHost host;
  std::unique_ptr<test::NamespaceIoThread> io;
  identity::DeviceSigningKey key = random_key();
  mesh::EndpointSet set;
  // The dialer's eight addresses on its LAN (its own first) and a set on the first four.
  std::vector<asio::ip::address> addresses;
  mesh::EndpointSet wide;
};

constexpr std::size_t kDialerAddresses = 8;
// With the eight candidates offered for the largest case this gives 4 × 8 = 32 pairs.
constexpr std::size_t kWideEndpoints = 4;

// Turns a failed namespace command into an exception, so a half-configured network ends the build
// instead of being measured.
void must(const tl::expected<std::string, std::string>& done) {
  if (!done) throw std::runtime_error(done.error());
}

// The network and both ends, shared by all the benchmarks here. The declaration order is also the
// teardown order reversed: the forwarded listener goes first, then the peer and the dialer, then
// coturn, and the test internet under them last.
struct Rig {
  std::optional<test::TestInternet> internet;
  std::optional<test::CoturnServer> coturn;
  std::string stun_text;
  std::string peer_router;
  Side dialer;
  Side peer;
  std::shared_ptr<mesh::QuicEndpoint> forwarded;  // the peer's listener behind the port forward

  // Built on the first call and reused by later benchmarks and repetitions. Each benchmark calls
  // this before its timed loop, so the setup is in no measurement. If the build throws, the static
  // stays uninitialized and the next call tries again.
  static Rig& get() {
    static Rig rig = build();
    return rig;
  }

  // The order matters: coturn has to be running before any endpoint set is bound, because binding
  // takes its address for the STUN queries, and a host's extra addresses must exist before its
  // sockets bind to them.
  static Rig build() {
    Rig rig;
    auto internet = test::TestInternet::create();
    if (!internet) throw std::runtime_error(internet.error());
    rig.internet.emplace(std::move(*internet));
    auto server = rig.internet->add_server("stun");
    if (!server) throw std::runtime_error(server.error());
    auto coturn = test::CoturnServer::start(test::CoturnOptions{*server, kSecret});
    if (!coturn) throw std::runtime_error(coturn.error());
    rig.coturn.emplace(std::move(*coturn));
    const auto stun = rig.coturn->udp_address_v4();
    rig.stun_text = stun.address().to_string() + ":" + std::to_string(stun.port());
    for (Side* side : {&rig.dialer, &rig.peer}) {
      auto lan = rig.internet->add_lan(test::Nat::PortPreserving);
      if (!lan) throw std::runtime_error(lan.error());
      const auto& router = rig.internet->router(*lan);
      // A home router drops what the wan sends it unasked.
      must(rig.internet->namespaces().run_expecting_success(
          router.namespace_name,
          {"nft", "add table inet guard; add chain inet guard input { type filter hook input priority 0; }; "
                  "add rule inet guard input iifname wan0 ct state new drop"}));
      auto host = rig.internet->add_device(*lan);
      if (!host) throw std::runtime_error(host.error());
      side->host = *host;
      // Only the peer's router forwards. The rule rewrites the destination address and leaves the
      // port alone, so the listener must use the same port number. Rewriting happens before
      // routing, so these packets are forwarded to the host and do not meet the input chain that
      // drops unasked traffic.
      if (side == &rig.peer) {
        rig.peer_router = router.ipv4;
        must(rig.internet->namespaces().run_expecting_success(
            router.namespace_name,
            {"nft", "add table ip forward; add chain ip forward pre { type nat hook prerouting priority dstnat; }; "
                    "add rule ip forward pre iifname wan0 udp dport " + std::to_string(kForwardedPort) +
                        " dnat to " + host->ipv4}));
      }
      side->addresses.push_back(asio::ip::make_address(host->ipv4));
      if (side == &rig.dialer) {
        const std::string prefix = host->ipv4.substr(0, host->ipv4.rfind('.') + 1);
        for (std::size_t i = 1; i < kDialerAddresses; ++i) {
          const std::string extra = prefix + std::to_string(20 + i);
          must(rig.internet->namespaces().run_expecting_success(host->namespace_name,
                                                                 {"ip", "addr", "add", extra + "/24", "dev", "lan0"}));
          side->addresses.push_back(asio::ip::make_address(extra));
        }
      }
      auto io = test::NamespaceIoThread::start(host->netns_path());
      if (!io) throw std::runtime_error(io.error());
      side->io = std::move(*io);
      // Binds an endpoint set on the first `count` addresses, on the side's own I/O thread, with
      // no relay. Failure comes back as a null set, which the callers below must check.
      const auto bind = [&](std::size_t count) {
        return side->io->run(
            [&]() -> asio::awaitable<mesh::EndpointSet> {
              std::vector<asio::ip::address> addresses(side->addresses.begin(),
                                                       side->addresses.begin() + static_cast<std::ptrdiff_t>(count));
              auto made = co_await mesh::quic_bind_endpoint_set(addresses, side->key, rig.stun_text, nullptr, {},
                                                                std::make_shared<rt::SteadyClock>());
              co_return made ? *made : nullptr;
            }(),
            30s);
      };
      side->set = bind(1);
      if (!side->set) throw std::runtime_error("no endpoint set");
      // The size is checked because the 32-pair case divides by it: a set with fewer endpoints
      // would change how many candidates are offered.
      if (side == &rig.dialer) {
        side->wide = bind(kWideEndpoints);
        if (!side->wide || side->wide->size() != kWideEndpoints) throw std::runtime_error("no wide endpoint set");
      }
    }
    // Listens on the host's own address, where the router's rule delivers. The executor is taken
    // inside the coroutine so that the listener belongs to the peer's I/O thread.
    rig.forwarded = rig.peer.io->run([&]() -> asio::awaitable<std::shared_ptr<mesh::QuicEndpoint>> {
      auto started = mesh::quic_transfer_listener_start(
          co_await asio::this_coro::executor,
          asio::ip::udp::endpoint(asio::ip::make_address(rig.peer.host.ipv4), kForwardedPort), rig.peer.key);
      co_return started ? *started : nullptr;
    }());
    if (!rig.forwarded) throw std::runtime_error("no forwarded listener");
    return rig;
  }
};

// The peer's server-reflexive candidate, then dead ones (unmapped ports of its router,
// which drops them) until endpoints × candidates is the number of pairs asked for.
std::vector<mesh::Candidate> offered_for(const Rig& rig, std::size_t pairs, std::size_t endpoints) {
  std::vector<mesh::Candidate> offered;
  for (const auto& candidate : mesh::quic_endpoint_set_addresses(rig.peer.set)) {
    if (candidate.kind == mesh::QuicCandidateKind::ServerReflexive) offered.push_back(candidate);
  }
  // The division assumes `pairs` is a multiple of `endpoints`. For 32 pairs on four endpoints the
  // target is 8 candidates; with one real one, ports 41001 to 41007 fill the rest. The router
  // drops these packets silently, so a dead candidate is never refused quickly and the race has to
  // carry it.
  for (std::uint16_t port = 41001; offered.size() < pairs / endpoints; ++port) {
    offered.push_back({mesh::SocketAddress{asio::ip::make_address(rig.peer_router), port, 0},
                       mesh::QuicCandidateKind::ServerReflexive});
  }
  return offered;
}

void BM_PunchedConnection(benchmark::State& state) {
  auto& rig = Rig::get();
  const auto pairs = static_cast<std::size_t>(state.range(0));
  // Up to 8 pairs come from the set on one address with 1 or 8 candidates; 32 pairs exceed 8 and
  // take the wide set, with 8 candidates for each of its four endpoints.
  const mesh::EndpointSet& dialer_set = pairs > kDialerAddresses ? rig.dialer.wide : rig.dialer.set;
  const auto offered = offered_for(rig, pairs, dialer_set->size());
  for (auto _ : state) {
    auto punched = asio::co_spawn(
        rig.peer.io->context(),
        [&]() -> asio::awaitable<mesh::PunchBackOutcome> {
          mesh::PunchBackBudget budget;
          auto punch = mesh::punch_back_build(
              *rig.peer.set, mesh::quic_endpoint_set_addresses(dialer_set),
              mesh::PunchBackDialConfig{rig.peer.key, std::nullopt, std::make_shared<rt::SteadyClock>()},
              proto::uuid_new_v4(), 1, budget);
          co_return co_await mesh::quic_punch_back(std::move(punch));
        }(),
        asio::use_future);
    // Blocks until the race is decided. Only a bool leaves the coroutine, so the handle to the
    // winning connection is released on the dialer's I/O thread.
    const bool won = rig.dialer.io->run(
        [&]() -> asio::awaitable<bool> {
          auto raced = co_await mesh::quic_punch_race_dial(dialer_set, offered, nullptr, rig.dialer.key,
                                                           public_of(rig.peer.key), std::make_shared<rt::SteadyClock>());
          co_return raced.has_value();
        }(),
        30s);
    // The peer's half may still be running when the dialer has won. Waiting for it untimed keeps
    // it out of the figure and stops it from overlapping the next repetition, which uses the same
    // peer set.
    state.PauseTiming();
    punched.wait();
    state.ResumeTiming();
    if (!won) state.SkipWithError("no punched connection");
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}
// One connection per repetition; the medians are what to compare.
BENCHMARK(BM_PunchedConnection)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_PlainDialThroughPortForward(benchmark::State& state) {
  auto& rig = Rig::get();
  // The router's outer address, not the peer's: the forward carries the dial inside, so it needs
  // no punching.
  const asio::ip::udp::endpoint target(asio::ip::make_address(rig.peer_router), kForwardedPort);
  for (auto _ : state) {
    const bool dialed = rig.dialer.io->run(
        [&]() -> asio::awaitable<bool> {
          auto connection =
              co_await mesh::quic_dial_peer(*rig.dialer.set->front()->endpoint, target, rig.dialer.key,
                                            public_of(rig.peer.key));
          co_return connection.has_value();
        }(),
        30s);
    if (!dialed) state.SkipWithError("no plain dial");
  }
}
BENCHMARK(BM_PlainDialThroughPortForward)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// Eight addresses bound with their STUN queries at once, then an IPv4 allocation on
// coturn and the relayed endpoint on it; the allocation is given back untimed.
void BM_ColdGather(benchmark::State& state) {
  auto& rig = Rig::get();
  // coturn's shared-secret scheme reads the number before the colon as the expiry time in Unix
  // seconds, here an hour ahead, and the password is derived from the whole name.
  const std::string user_name = std::to_string(std::time(nullptr) + 3600) + ":bench";
  const mesh::TurnAllocateRequest request{std::chrono::seconds(240), rig.coturn->udp_address_v4(), std::nullopt,
                                          user_name, test::CoturnServer::rest_password(kSecret, user_name),
                                          mesh::RelayFamily::IPv4};
  for (auto _ : state) {
    mesh::EndpointSet set;
    std::shared_ptr<mesh::RelaySocket> relay;
    const bool gathered = rig.dialer.io->run(
        [&]() -> asio::awaitable<bool> {
          const auto executor = co_await asio::this_coro::executor;
          // The allocation comes first because the relayed endpoint is built on it. It is stored
          // in the outer `relay` at once, so the cleanup still finds it when a later step fails.
          auto allocated = co_await mesh::turn_allocate(executor, {}, request);
          if (!allocated) co_return false;
          relay = *allocated;
          auto made = co_await mesh::quic_bind_endpoint_set(rig.dialer.addresses, rig.dialer.key, rig.stun_text,
                                                            relay, {}, std::make_shared<rt::SteadyClock>());
          // A complete gather has 8 + 1 = 9 endpoints with the relayed one last, and exactly two
          // candidates on each of the other eight. Anything less is reported as an error, since a
          // partial gather would look faster than it is.
          if (!made || (*made)->size() != kDialerAddresses + 1 || !(*made)->back()->relayed()) co_return false;
          for (std::size_t i = 0; i < kDialerAddresses; ++i) {
            if ((**made)[i]->candidates.size() != 2) co_return false;
          }
          set = *made;
          co_return true;
        }(),
        30s);
    state.PauseTiming();
    // The task handle is taken before `relay` is reset, as it is needed afterwards. The set is
    // dropped before the relay its last endpoint uses, both on the I/O thread, and then the
    // relay's remaining tasks get up to 20 seconds to finish.
    if (relay) {
      const auto tasks = relay->tasks();
      rig.dialer.io->run([&]() -> asio::awaitable<void> {
        set.reset();
        relay.reset();
        co_return;
      }());
      rig.dialer.io->run(tasks.join(), 20s);
    }
    state.ResumeTiming();
    if (!gathered) state.SkipWithError("no full endpoint set");
  }
}
BENCHMARK(BM_ColdGather)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(31)
    ->ReportAggregatesOnly(true);

// The time includes binding a fresh UDP socket on a port the system picks, as well as the query.
// It starts from the dialer's own address and goes to the same coturn address as the gather.
void BM_StunRoundTrip(benchmark::State& state) {
  auto& rig = Rig::get();
  for (auto _ : state) {
    const bool answered = rig.dialer.io->run(
        [&]() -> asio::awaitable<bool> {
          rt::SteadyClock clock;
          auto socket = mesh::udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                                       {asio::ip::make_address(rig.dialer.host.ipv4), 0});
          if (!socket) co_return false;
          auto mapped = co_await mesh::stun_binding_query(**socket, clock, rig.coturn->udp_address_v4());
          co_return mapped.has_value();
        }(),
        30s);
    if (!answered) state.SkipWithError("no Binding answer");
  }
}
BENCHMARK(BM_StunRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(31)
    ->ReportAggregatesOnly(true);

}  // namespace
