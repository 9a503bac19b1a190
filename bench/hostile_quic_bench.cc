// What a hostile device's QUIC traffic costs the receiving endpoint, on an in-memory
// datagram pair (nothing leaves the process):
// - SpoofedInitials: 1,000 first Initials of real dials (made beforehand, outside the
//   timing), fed to the server from 1,000 forged source addresses that never answer;
//   counters: server connections left holding state, resident memory grown.
// - FreshKeyHandshakes: 100 dials at once, each with a key of its own, from one address;
//   counters: connections the server accepted, resident memory grown.
// The CPU time is the server's work for the whole batch (the Initials are made outside it).
// The file uses only the endpoint's public face, so the same source builds in an older tree
// for before and after figures side by side.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/tls_config.h"
#include "quic_keys.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace orb::mesh;
using orb::bench::public_of;
using orb::bench::random_key;

const udp::endpoint kClientAddress(asio::ip::make_address("198.18.0.11"), 40001);
const udp::endpoint kServerAddress(asio::ip::make_address("198.18.0.12"), 40002);

// Reads the whole process, so client-side memory counts in the figures too. stod skips the padding
// and stops at the unit: "VmRSS:   5120 kB" gives 5120. Without a readable VmRSS line the result
// is 0.
double resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// Forwards each call to the wrapped socket and keeps a copy of what was sent, which is how
// SpoofedInitials gets hold of real first datagrams.
class RecordingSocket final : public DatagramSocket {
 public:
  explicit RecordingSocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  tl::expected<udp::endpoint, std::error_code> local_address() const override {
    return inner_->local_address();
  }
  tl::expected<std::span<const DatagramIn>, std::error_code> receive_batch() override {
    return inner_->receive_batch();
  }
  tl::expected<std::size_t, std::error_code> send_batch(std::span<const DatagramOut> out) override {
    auto sent = inner_->send_batch(out);
    if (sent && recording) {
      // Only the first *sent entries were taken by the inner socket; copying the others would
      // record datagrams that never went out.
      for (std::size_t i = 0; i < *sent; ++i)
        recorded.emplace_back(out[i].bytes.begin(), out[i].bytes.end());
    }
    return sent;
  }
  asio::awaitable<std::error_code> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<std::error_code> wait_writable() override { return inner_->wait_writable(); }
  void close() override { inner_->close(); }
  DatagramStats stats() const override { return inner_->stats(); }

  bool recording = true;
  std::vector<std::vector<std::uint8_t>> recorded;

 private:
  std::unique_ptr<DatagramSocket> inner_;
};

// Both endpoints share one io_context on the calling thread, so queued work advances only while a
// benchmark runs it. The context is declared before the endpoints and so outlives them on
// destruction.
struct Pair {
  Pair() {
    auto pair = memory_datagram_pair(context.get_executor(), kClientAddress, kServerAddress);
    link = pair.control;
    auto config = quic_server_config_build(server_key);
    server = *QuicEndpoint::create(context.get_executor(), std::move(pair.second), *config);
    auto recording = std::make_unique<RecordingSocket>(std::move(pair.first));
    // Taken before the move, because the client endpoint owns the socket from then on; the pointer
    // must not be used after that endpoint lets it go.
    client_socket = recording.get();
    client = *QuicEndpoint::create(context.get_executor(), std::move(recording), nullptr);
  }
  void pump(int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
      // A context that ran out of work stays stopped, and run_for would then return at once. Each
      // round lasts about 1 ms at most, so pump(5) gives up to roughly 5 ms.
      context.restart();
      context.run_for(std::chrono::milliseconds(1));
    }
  }
  std::shared_ptr<QuicClientConfig> config_for(const orb::identity::DeviceSigningKey& key) {
    return *quic_client_config_new(key, public_of(server_key), QuicResumption::Disabled);
  }

  asio::io_context context;
  orb::identity::DeviceSigningKey server_key = random_key();
  std::shared_ptr<MemoryLinkControl> link;
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> client;
  RecordingSocket* client_socket = nullptr;
};

void SpoofedInitials(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  double left = 0;
  double grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Pair pair;
    // The recorder sits above the link, so it still sees each send although full loss keeps the
    // datagrams from the server.
    pair.link->set_loss(1.0);
    std::vector<std::shared_ptr<QuicConnection>> dials;
    const auto key = random_key();
    const auto config = pair.config_for(key);
    std::vector<std::vector<std::uint8_t>> initials;
    for (std::size_t i = 0; i < count; ++i) {
      // Emptied for each dial so that front() is the first datagram sent since this dial began,
      // not one left from an earlier pass.
      pair.client_socket->recorded.clear();
      dials.push_back(*pair.client->connect(kServerAddress, config));
      while (pair.client_socket->recorded.empty())
        pair.pump();
      initials.push_back(pair.client_socket->recorded.front());
    }
    // Drops the dials and lets their pending work run before the memory baseline is read.
    dials.clear();
    pair.pump(5);
    const double before = resident_kib();
    state.ResumeTiming();
    for (std::size_t i = 0; i < initials.size(); ++i) {
      // Adding i to the base gives each Initial its own source: i = 999 sets the last two address
      // bytes to 3 and 231 (3 * 256 + 231).
      const udp::endpoint forged(asio::ip::make_address_v4(0xC6130000u + static_cast<unsigned>(i)),
                                 5000);
      pair.server->receive_datagram(forged, initials[i]);
    }
    // poll runs only handlers that are ready and does not wait for later timers, so the count
    // below shows what is held right after the burst.
    pair.context.restart();
    pair.context.poll();
    state.PauseTiming();
    left = static_cast<double>(pair.server->connection_count());
    grown = resident_kib() - before;
    state.ResumeTiming();
  }
  // Assigned rather than summed, so the counters show the last iteration.
  state.counters["server_connections"] = left;
  state.counters["rss_grown_kib"] = grown;
}
BENCHMARK(SpoofedInitials)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

void FreshKeyHandshakes(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  double accepted_count = 0;
  double grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Pair pair;
    // Copies of sent datagrams would otherwise add to the memory growth measured here.
    pair.client_socket->recording = false;
    std::vector<std::shared_ptr<QuicClientConfig>> configs;
    for (std::size_t i = 0; i < count; ++i)
      configs.push_back(pair.config_for(random_key()));
    std::vector<std::shared_ptr<QuicConnection>> accepted;
    // Keeps accepted connections alive until they are counted, and ends when accept() yields none.
    asio::co_spawn(
        pair.context,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto next = co_await pair.server->accept();
            if (!next) co_return;
            accepted.push_back(*next);
          }
        },
        asio::detached);
    const double before = resident_kib();
    // Both ends run on this thread, so the timed part includes the client's share of the
    // handshakes.
    state.ResumeTiming();
    std::vector<std::shared_ptr<QuicConnection>> dials;
    for (auto& config : configs)
      dials.push_back(*pair.client->connect(kServerAddress, config));
    std::size_t ended = 0;
    for (auto& dial : dials) {
      asio::co_spawn(
          pair.context,
          [&ended, dial]() -> asio::awaitable<void> {
            (void)co_await dial->handshake();
            // Counts failed handshakes as well, since the result is dropped; the loop below waits
            // for endings, not successes.
            ++ended;
          },
          asio::detached);
    }
    // The cap of 20000 rounds, about 20 s, keeps a handshake that never ends from hanging the run.
    for (int round = 0; round < 20000 && ended < dials.size(); ++round)
      pair.pump();
    state.PauseTiming();
    accepted_count = static_cast<double>(accepted.size());
    grown = resident_kib() - before;
    dials.clear();
    accepted.clear();
    // The accept loop refers to local variables, so the server is closed and pumped while they
    // still exist, giving the loop its chance to finish.
    pair.server->close(0, "");
    pair.pump(5);
    state.ResumeTiming();
  }
  state.counters["server_accepted"] = accepted_count;
  state.counters["rss_grown_kib"] = grown;
}
BENCHMARK(FreshKeyHandshakes)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
