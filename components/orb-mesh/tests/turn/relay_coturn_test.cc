// A relay socket on a real coturn whose allocations and permissions are short and whose
// nonces go stale quickly, on a clock the test moves: the first Refresh one period after
// the start, the stale nonce repeated once, a silent address let go while the live one is
// renewed, and what a coturn restart does to each carrier.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>

#include "orb/log/capture_sink.h"
#include "orb/mesh/turn/relay_socket.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; true when it held.
template <class Check>
bool wait_until(Check done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// coturn's permissions last this long on its own clock, so a renewal shows in what it
// forwards after the first permission would have gone.
constexpr auto kPermissionLifetime = 12s;

struct CarrierCase {
  const char* name;
  bool tls;
};

class RelayCoturn : public ::testing::TestWithParam<CarrierCase>, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn([](test::CoturnOptions& options) {
                options.max_allocate_lifetime = 60s;
                options.stale_nonce = 2s;
                options.permission_lifetime = kPermissionLifetime;
              }),
              "");
    auto device = add_device_behind(test::Nat::PortPreserving);
    ASSERT_TRUE(device) << device.error();
    thread = std::move(device->io);

    TurnAllocateEnvironment environment;
    environment.clock = clock;
    environment.extra_roots_pem = {authority.ca_certificate_pem};
    const auto login = credentials();
    const bool tls = GetParam().tls;
    TurnAllocateRequest request{240s, tls ? coturn->tls_address_v4() : coturn->udp_address_v4(),
                                tls ? std::optional<std::string>(turn_host.ipv4) : std::nullopt,
                                login.first, login.second, RelayFamily::IPv4};
    const std::string started = thread->run(
        [&]() -> asio::awaitable<std::string> {
          const auto executor = co_await asio::this_coro::executor;
          auto allocated = co_await turn_allocate(executor, environment, request);
          if (!allocated) co_return allocated.error().display();
          relay = *allocated;
          co_return std::string();
        }(),
        20s);
    ASSERT_EQ(started, "");
  }

  void TearDown() override {
    if (!thread) return;
    if (!relay) return;
    const auto tasks = relay->tasks();
    thread->run([this]() -> asio::awaitable<void> {
      relay.reset();
      co_return;
    }());
    clock->abort_sleepers();
    // The socket's tasks end by abort, each at its next turn on this thread; they end
    // here, before the thread and its context go.
    thread->run(tasks.join(), 20s);
  }

  std::size_t pending() {
    std::lock_guard lock(relay->shared()->pending_mutex);
    return relay->shared()->pending.size();
  }

  std::string permit(const RelayPeer& peer) {
    return thread->run(
        [&]() -> asio::awaitable<std::string> {
          auto done = co_await turn_create_permission(relay->shared(), peer);
          co_return done ? std::string() : done.error().display();
        }(),
        20s);
  }

  // A host on the wan with a UDP socket, sending to the relayed address.
  struct WanPeer {
    std::unique_ptr<test::NamespaceIoThread> io;
    std::unique_ptr<DatagramSocket> socket;
    RelayPeer address;
  };

  std::string add_peer(WanPeer& peer) {
    auto host = internet->add_wan_device();
    if (!host) return host.error();
    auto io = test::NamespaceIoThread::start(host->netns_path());
    if (!io) return io.error();
    peer.io = std::move(*io);
    return peer.io->run([&]() -> asio::awaitable<std::string> {
      auto bound = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                            RelayPeer(asio::ip::make_address(host->ipv4), 0));
      if (!bound) co_return bound.error().message();
      peer.socket = std::move(*bound);
      peer.address = *peer.socket->local_address();
      co_return std::string();
    }());
  }

  void send_from(WanPeer& peer) {
    peer.io->run([&]() -> asio::awaitable<void> {
      const std::uint8_t byte = 0x40;
      const DatagramOut out{relay->relayed(), std::span<const std::uint8_t>(&byte, 1)};
      (void)peer.socket->send_batch(std::span<const DatagramOut>(&out, 1));
      co_return;
    }());
  }

  void stop_peer(WanPeer& peer) {
    if (!peer.io) return;
    peer.io->run([&]() -> asio::awaitable<void> {
      peer.socket.reset();
      co_return;
    }());
  }

  // The senders of what the relay delivered since the last call.
  std::vector<RelayPeer> delivered(DatagramSocket& adapter) {
    return thread->run([&]() -> asio::awaitable<std::vector<RelayPeer>> {
      std::vector<RelayPeer> from;
      auto batch = adapter.receive_batch();
      if (batch) {
        for (const auto& datagram : *batch) from.push_back(datagram.peer);
      }
      co_return from;
    }());
  }

  std::unique_ptr<test::NamespaceIoThread> thread;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<RelaySocket> relay;
};

TEST_P(RelayCoturn, TheFirstRefreshComesOnePeriodInAndRepeatsAStaleNonceOnce) {
  log::ScopedCapture capture;
  EXPECT_EQ(relay->refresh_period(), 30s);
  // The nonce of the allocation goes stale on coturn's own clock.
  std::this_thread::sleep_for(3s);
  clock->advance(29s);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(capture.find("the relay rotated our nonce; repeating the request").empty());
  clock->advance(1s);
  ASSERT_TRUE(wait_until([&] {
    return !capture.find("the relay rotated our nonce; repeating the request").empty() && pending() == 0;
  })) << coturn->log_text();
  const auto repeated = capture.find("the relay rotated our nonce; repeating the request");
  ASSERT_EQ(repeated.size(), 1U);
  EXPECT_EQ(repeated[0].field("request"), "Refresh");
  EXPECT_TRUE(capture.find("could not refresh the relay allocation").empty());
  EXPECT_TRUE(capture.find("the relay refused to refresh this allocation; it is gone").empty());
  EXPECT_FALSE(relay->gone());
  // The rotated nonce serves the next request at once.
  EXPECT_EQ(permit(RelayPeer(asio::ip::make_address("198.19.0.200"), 5000)), "");
  EXPECT_EQ(capture.find("the relay rotated our nonce; repeating the request").size(), 1U);
}

TEST_P(RelayCoturn, ARestartedRelayEndsTheAllocation) {
  log::ScopedCapture capture;
  ASSERT_TRUE(coturn->restart()) << coturn->log_text();
  if (!GetParam().tls) {
    clock->advance(30s);
    ASSERT_TRUE(wait_until([&] { return relay->gone(); })) << coturn->log_text();
    EXPECT_EQ(capture.find("the relay refused to refresh this allocation; it is gone").size(), 1U);
    // The reader and the keepalive go on.
    clock->advance(15s);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(capture.find("relay socket read failed; giving up").empty());
    return;
  }
  ASSERT_TRUE(wait_until([&] { return !capture.find("relay stream read failed; giving up").empty(); }));
  const auto ended = capture.find("relay stream read failed; giving up");
  EXPECT_EQ(ended[0].field("error"), "the relay closed the connection");
  EXPECT_TRUE(relay->gone());
  EXPECT_EQ(permit(RelayPeer(asio::ip::make_address("198.19.0.200"), 5000)),
            "the relay socket is no longer running");
}

TEST_P(RelayCoturn, ASilentAddressLapsesAndTheLivePeerIsRenewed) {
  log::ScopedCapture capture;
  WanPeer live;
  WanPeer silent;
  ASSERT_EQ(add_peer(live), "");
  ASSERT_EQ(add_peer(silent), "");
  const auto permitted_at = std::chrono::steady_clock::now();
  ASSERT_EQ(permit(live.address), "");
  ASSERT_EQ(permit(silent.address), "");
  auto adapter = thread->run([this]() -> asio::awaitable<std::unique_ptr<DatagramSocket>> {
    co_return relay->datagram_socket();
  }());
  std::vector<RelayPeer> seen;
  send_from(live);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& from : delivered(*adapter)) seen.push_back(from);
    return !seen.empty();
  })) << coturn->log_text();
  EXPECT_EQ(seen, std::vector<RelayPeer>{live.address});

  // Half the permissions' life in, the refresh cycle renews the peer that sent and lets
  // the silent one go.
  std::this_thread::sleep_until(permitted_at + kPermissionLifetime / 2);
  clock->advance(relay->refresh_period());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(relay->shared()->permitted_mutex);
    return relay->shared()->permitted == std::set<RelayPeer>{live.address};
  }));
  ASSERT_TRUE(wait_until([&] { return pending() == 0; }));
  EXPECT_TRUE(capture.find("could not renew a relay permission").empty()) << coturn->log_text();
  EXPECT_TRUE(capture.find("could not refresh the relay allocation").empty());

  // Past the first permissions' end, coturn forwards the live peer and not the other.
  std::this_thread::sleep_until(permitted_at + kPermissionLifetime + 3s);
  seen.clear();
  send_from(silent);
  send_from(live);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& from : delivered(*adapter)) seen.push_back(from);
    return !seen.empty();
  }, 3s)) << coturn->log_text();
  std::this_thread::sleep_for(500ms);
  for (const auto& from : delivered(*adapter)) seen.push_back(from);
  EXPECT_EQ(seen, std::vector<RelayPeer>{live.address});
  thread->run([&]() -> asio::awaitable<void> {
    adapter.reset();
    co_return;
  }());
  stop_peer(live);
  stop_peer(silent);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayCoturn,
                         ::testing::Values(CarrierCase{"udp", false}, CarrierCase{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
