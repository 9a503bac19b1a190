// The QUIC stage of the connection strategy between two test-LAN devices: a dead
// remembered address is given up for a race over every address, the race's winner is
// remembered and the next effort resumes there with 0-RTT; when every address is dead
// the effort fails with QuicFailed and its journal, with no TCP attempt. The limits are
// shortened; nothing leaves the LAN's namespaces.
#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/mesh/connection/quic_stage.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/zero_rtt_memory.h"
#include "quic_fixture.h"
#include "support/lan_addresses.h"
#include "support/namespace_io_thread.h"
#include "support/test_lan.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;

// Device numbers within the test LAN, used for its namespaces, addresses and dead routes alike.
constexpr std::size_t kDialer = 1;
constexpr std::size_t kListener = 2;
constexpr std::uint16_t kPort = 40600;
constexpr const char* kDead[] = {"198.18.1.250", "198.18.1.251"};

// Each device has an I/O thread in its own network namespace. Endpoints, connections and the stage
// are created, used and released through run on the thread they belong to, and run blocks the test
// until its coroutine has finished.
class QuicStageLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    for (const char* dead : kDead) ASSERT_TRUE(test::add_dead_address(*lan, kDialer, dead));
    auto dialer_io = test::NamespaceIoThread::start(lan->netns_path(kDialer));
    ASSERT_TRUE(dialer_io);
    dialer = std::move(*dialer_io);
    auto listener_io = test::NamespaceIoThread::start(lan->netns_path(kListener));
    ASSERT_TRUE(listener_io);
    listener = std::move(*listener_io);

    // The closure is a temporary and the coroutine reaches `this` through it, not through a copy
    // in its own frame. That works because run does not return before the coroutine has ended.
    listener->run([this]() -> asio::awaitable<void> {
      auto started = quic_transfer_listener_start(co_await asio::this_coro::executor,
                                                  udp::endpoint(asio::ip::address_v4::any(), kPort),
                                                  server_key);
      // An ASSERT would not compile here: it leaves with a plain return, which a coroutine cannot
      // contain.
      EXPECT_TRUE(started);
      server_endpoint = *started;
      co_return;
    }());
    // Kept in a member because the spawned loop outlives this statement. The coroutine reads its
    // capture from the closure object, so a temporary lambda would leave it with a dangling
    // pointer.
    accept_loop = [this]() -> asio::awaitable<void> {
      for (;;) {
        auto accepted = co_await server_endpoint->accept();
        if (!accepted) co_return;
        // Holds the listener's side of every accepted connection until TearDown, so that it is not
        // released while the dialer still uses its own side.
        held.push_back(*accepted);
      }
    };
    listener->spawn(accept_loop());
    stage = dialer->run([this]() -> asio::awaitable<std::shared_ptr<QuicDialStage>> {
      auto socket = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                             udp::endpoint(asio::ip::address_v4::any(), 0));
      auto endpoint = QuicEndpoint::create(co_await asio::this_coro::executor, std::move(*socket), nullptr);
      client_endpoint = *endpoint;
      co_return std::make_shared<QuicDialStage>(
          std::vector{client_endpoint}, client_key, std::make_shared<rt::SteadyClock>(),
          QuicStageLimits{std::chrono::milliseconds(800), std::chrono::milliseconds(1000)});
    }());
    params.device_id = proto::uuid_new_v4();
    params.route = SendRoute::QuicCapable;
    params.identity_key = quic_public_key(client_key);
    params.pinned_key = quic_public_key(server_key);
  }

  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp halfway, so either thread may be missing.
    // The stage goes first because it holds a share of the client endpoint.
    if (dialer) dialer->run([this]() -> asio::awaitable<void> {
      stage.reset();
      client_endpoint.reset();
      co_return;
    }());
    if (listener)
      listener->run([this]() -> asio::awaitable<void> {
        held.clear();
        // Closing the endpoint makes the pending accept return nothing, which ends the accept
        // loop.
        if (server_endpoint) server_endpoint->close(0, "");
        server_endpoint.reset();
        co_return;
      }());
  }

  SocketAddress address(const std::string& ip) const {
    return SocketAddress{asio::ip::make_address(ip), kPort, 0};
  }

  ConnectResult connect() {
    return dialer->run([this]() -> asio::awaitable<ConnectResult> {
      rt::SteadyClock clock;
      ConnectionStages stages;
      // Only the QUIC stage is filled in. It is the same object for each call in a test, so an
      // address remembered by one effort is there for the next.
      stages.quic = stage;
      co_return co_await connect_peer(params, clock, stages);
    }(), std::chrono::seconds(30));
  }

  // Declared before the threads and so destroyed after them: the namespaces must exist for as long
  // as threads run inside them.
  std::optional<test::TestLan> lan;
  std::unique_ptr<test::NamespaceIoThread> dialer;
  std::unique_ptr<test::NamespaceIoThread> listener;
  identity::DeviceSigningKey client_key = quic_test_key();
  identity::DeviceSigningKey server_key = quic_test_key();
  std::shared_ptr<QuicEndpoint> server_endpoint;
  std::shared_ptr<QuicEndpoint> client_endpoint;
  std::vector<std::shared_ptr<QuicConnection>> held;
  std::function<asio::awaitable<void>()> accept_loop;
  std::shared_ptr<QuicDialStage> stage;
  ConnectPeerParams params;
};

TEST_F(QuicStageLan, ADeadRememberedAddressGivesWayToARaceAndTheNextEffortResumes) {
  const auto live = address(lan->ipv4_address(kListener));
  const auto dead = address(kDead[0]);
  params.quic_addresses = {dead, live};
  params.tcp_addresses = {SocketAddress{asio::ip::make_address(lan->ipv4_address(kListener)), 9, 0}};
  // Plants a dead address as the remembered one, so the first effort starts there and has to give
  // it up before it races the list. The key pair is the one connect_peer is given in the
  // parameters.
  stage->zero_rtt_memory()->remember(params.identity_key, *params.pinned_key,
                                     udp::endpoint(dead.address, dead.port));
  log::ScopedCapture capture;
  auto first = connect();
  ASSERT_TRUE(first) << first.error().error.display();
  EXPECT_TRUE(std::holds_alternative<connected_peer::Quic>(*first));
  EXPECT_EQ(capture.find("the remembered QUIC address did not answer; racing the full list").size(), 1u);
  EXPECT_EQ(capture.find("QUIC connection established").size(), 1u);
  // The winner is remembered; its tickets land in the peer's store meanwhile.
  const auto remembered = stage->zero_rtt_memory()->lookup(params.identity_key, *params.pinned_key);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->address(), live.address);
  auto sessions = (*quic_client_config_for_peer(client_key, params.pinned_key))->sessions;
  // Session tickets arrive after the handshake, so a successful connect does not mean that one is
  // stored yet. The wait lasts about a second at most; without it the second effort might have
  // nothing to resume.
  for (int i = 0; i < 500 && sessions->size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(sessions->size(), 0u);

  auto second = connect();
  ASSERT_TRUE(second) << second.error().error.display();
  EXPECT_TRUE(std::holds_alternative<connected_peer::QuicResumed>(*second));
  EXPECT_EQ(capture.find("QUIC dial resuming a session; the offer travels in the first flight").size(), 1u);
  // The results own live connections. Overwriting them with failures on the dialer's thread
  // releases the connections there and not on the test's own thread when the variables go out of
  // scope.
  dialer->run([&]() -> asio::awaitable<void> {
    first = tl::make_unexpected(ConnectFailure{MeshError::quic_failed(""), {}});
    second = tl::make_unexpected(ConnectFailure{MeshError::quic_failed(""), {}});
    co_return;
  }());
}

TEST_F(QuicStageLan, EveryAddressDeadFailsWithQuicFailedAndNoTcpAttempt) {
  params.quic_addresses = {address(kDead[0]), address(kDead[1])};
  params.tcp_addresses = {SocketAddress{asio::ip::make_address(lan->ipv4_address(kListener)), 9, 0}};
  log::ScopedCapture capture;
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.display(), "QUIC connect failed: no QUIC address answered within 1s");
  // Two entries for two dead QUIC addresses and none besides: the TCP address was offered as well,
  // but no attempt on it was recorded.
  ASSERT_EQ(result.error().journal.entries.size(), 2u);
  for (const auto& entry : result.error().journal.entries) {
    ASSERT_TRUE(std::holds_alternative<proto::attempt_method::Quic>(entry.method));
    const auto* failed = std::get_if<proto::attempt_outcome::Failed>(&entry.outcome);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->detail, "no answer within 1s");
    EXPECT_EQ(entry.duration_ms, 1000u);
  }
  EXPECT_EQ(capture.find("no QUIC address answered before the deadline").size(), 1u);
}

TEST_F(QuicStageLan, NoDialableAddressIsOneSkippedEntry) {
  // Loopback and port 0 are both refused by the filter, which leaves an empty list. The effort
  // then fails without dialing and records a single entry with "(none)" in place of an address.
  params.quic_addresses = {SocketAddress{asio::ip::make_address("127.0.0.1"), kPort, 0},
                           SocketAddress{asio::ip::make_address("198.18.0.12"), 0, 0}};
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.display(),
            "QUIC connect failed: peer advertises QUIC but no locally discovered address is dialable");
  ASSERT_EQ(result.error().journal.entries.size(), 1u);
  EXPECT_EQ(std::get<proto::attempt_method::Quic>(result.error().journal.entries[0].method).addr, "(none)");
}

}  // namespace
}  // namespace orb::mesh::testing
