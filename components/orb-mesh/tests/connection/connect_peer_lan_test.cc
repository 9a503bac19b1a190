// The TCP stage between two devices of a test LAN: device 1 dials device 2. Every
// address it is given is dialled at once; a dead address (its SYNs vanish), a closed
// port (refused at once) and a live listener show the completion order, the time
// limit on the manual clock, the cap on addresses, the labels and that nothing is left
// open when the stage ends or is aborted. Nothing leaves the LAN's namespaces.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <set>

#include "connection_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/connection/tcp_dial.h"
#include "orb/rt/task_handle.h"
#include "support/lan_addresses.h"
#include "support/namespace_io_thread.h"
#include "support/open_descriptors.h"
#include "support/test_lan.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::tcp;
using proto::AttemptEntry;
using proto::ErrorCode;
namespace method = proto::attempt_method;
namespace outcome = proto::attempt_outcome;

constexpr const char* kDialler = "198.18.0.11";
constexpr const char* kPeerV4 = "198.18.0.12";
constexpr const char* kPeerV6 = "fd00::12";
constexpr const char* kDeadAddresses[] = {"198.18.1.250", "198.18.1.251", "198.18.1.252",
                                          "198.18.1.253"};
constexpr std::uint16_t kClosedPort = 9;

// A listener that never accepts: the kernel completes the handshake, and no descriptor
// appears for the accepted side.
asio::awaitable<std::shared_ptr<tcp::acceptor>> listen_on(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_shared<tcp::acceptor>(executor,
                                            tcp::endpoint(asio::ip::make_address(address), 0));
}

asio::awaitable<void> start_reactor() {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_return;
}

// connect_peer with its parameters owned by the task, the result dropped.
asio::awaitable<void> connect_and_drop(ConnectPeerParams params, rt::Clock& clock) {
  co_await connect_peer(params, clock);
}

class ConnectPeerLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    auto dialler_io = test::NamespaceIoThread::start(lan->netns_path(1));
    ASSERT_TRUE(dialler_io) << dialler_io.error();
    dialler = std::move(*dialler_io);
    auto peer_io = test::NamespaceIoThread::start(lan->netns_path(2));
    ASSERT_TRUE(peer_io) << peer_io.error();
    peer = std::move(*peer_io);
    for (const char* address : kDeadAddresses) {
      auto dead = test::add_dead_address(*lan, 1, address);
      ASSERT_TRUE(dead) << dead.error();
    }
    for (const char* address : {kPeerV4, kPeerV6}) {
      listeners.push_back(peer->run(listen_on(address)));
    }
    for (const char* address : {"127.0.0.1", "::1"}) {
      listeners.push_back(dialler->run(listen_on(address)));
    }
    dialler->run(start_reactor());
    params.device_id = proto::uuid_new_v4();
    params.route = SendRoute::StreamOnly;
  }

  void TearDown() override {
    listeners.clear();
    dialler.reset();
    peer.reset();
  }

  SocketAddress live(std::size_t listener) const {
    const auto endpoint = listeners.at(listener)->local_endpoint();
    return SocketAddress{endpoint.address(), endpoint.port(), 0};
  }

  ConnectResult connect() { return dialler->run(connect_peer(params, *clock)); }

  std::optional<test::TestLan> lan;
  std::unique_ptr<test::NamespaceIoThread> dialler;
  std::unique_ptr<test::NamespaceIoThread> peer;
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;  // peer v4, peer v6, own v4, own v6
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  ConnectPeerParams params;
};

TEST_F(ConnectPeerLan, ReachesTheLiveAddressPastADeadAndAClosedOneWhileTheClockStandsStill) {
  params.tcp_addresses = {socket_address(kDeadAddresses[0], 40000),
                          socket_address(kPeerV4, kClosedPort), live(0)};
  const std::size_t before = test::open_descriptor_count();
  const auto started = clock->now();
  log::ScopedCapture capture;
  auto result = connect();
  ASSERT_TRUE(result.has_value()) << result.error().error.display();
  EXPECT_EQ(clock->now(), started);
  auto* stream = std::get_if<connected_peer::Stream>(&*result);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(peer_transport_label(peer_connection_transport(stream->connection)), "tcp");
  const auto& socket = std::get<PeerConnection::Tcp>(stream->connection.stream).socket;
  EXPECT_EQ(socket.remote_endpoint(), tcp_endpoint_of(live(0)));
  EXPECT_EQ(socket.local_endpoint().address().to_string(), kDialler);
  // The dead dial was cancelled and the refused one closed: only the stream is open.
  EXPECT_EQ(test::open_descriptor_count(), before + 1);
  EXPECT_EQ(capture.find("trying TCP connection").size(), 3u);
  const auto established = capture.find("TCP connection established");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].field("peer"), socket_address_text(live(0)));
  EXPECT_EQ(established[0].field("device_id"), proto::uuid_to_string(params.device_id));
}

TEST_F(ConnectPeerLan, WithoutALiveAddressTheRefusalComesFirstAndTheDeadOneAfterFiveSeconds) {
  const auto dead = socket_address(kDeadAddresses[0], 40000);
  const auto closed = socket_address(kPeerV4, kClosedPort);
  params.tcp_addresses = {dead, closed};
  log::ScopedCapture capture;
  auto pending = dialler->spawn(connect_peer(params, *clock));
  ASSERT_TRUE(eventually(
      [&] { return capture.find("TCP connection failed").size() == 1 && clock->sleepers() == 1; }));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock->advance(5s);
  ASSERT_EQ(pending.wait_for(test::kDefaultTimeout), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, MeshError::all_methods_failed());
  const std::vector<AttemptEntry> expected{
      {method::TcpDirect{socket_address_text(closed)},
       outcome::Failed{ErrorCode::ConnectTcpFailed, "TCP connect failed: Connection refused"}, 0},
      {method::TcpDirect{socket_address_text(dead)},
       outcome::Failed{ErrorCode::ConnectTcpFailed, "TCP connect failed: timed out after 5000ms"},
       5000},
  };
  EXPECT_EQ(result.error().journal.entries, expected);
  const auto failures = capture.find("TCP connection failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].level, log::Level::Warn);
  EXPECT_EQ(failures[0].field("peer"), socket_address_text(closed));
  EXPECT_EQ(failures[0].field("error"), "TCP connect failed: Connection refused");
  EXPECT_EQ(failures[1].field("peer"), socket_address_text(dead));
}

TEST_F(ConnectPeerLan, DialsTheFirstSixteenOfTwentyAddressesAndWarns) {
  std::set<std::string> first_sixteen;
  for (std::uint16_t port = 1; port <= 20; ++port) {
    params.tcp_addresses.push_back(socket_address(kPeerV4, port));
    if (port <= 16) first_sixteen.insert(socket_address_text(params.tcp_addresses.back()));
  }
  log::ScopedCapture capture;
  auto result = connect();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, MeshError::all_methods_failed());
  std::set<std::string> dialled;
  for (const auto& entry : result.error().journal.entries) {
    dialled.insert(std::get<method::TcpDirect>(entry.method).addr);
  }
  EXPECT_EQ(result.error().journal.entries.size(), 16u);
  EXPECT_EQ(dialled, first_sixteen);
  EXPECT_EQ(capture.find("trying TCP connection").size(), 16u);
  const auto warned = capture.find("peer announced more TCP addresses than we will dial");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "orb_mesh::connection");
  EXPECT_EQ(warned[0].field("device_id"), proto::uuid_to_string(params.device_id));
  EXPECT_EQ(warned[0].field("offered"), "20");
  EXPECT_EQ(warned[0].field("cap"), "16");
}

TEST_F(ConnectPeerLan, EachAddressGivesASocketOfItsFamilyWithNagleOffAndItsLabel) {
  struct Case {
    std::size_t listener;
    bool v6;
    const char* label;
  };
  for (const auto& c : {Case{0, false, "tcp"}, Case{1, true, "tcp"}, Case{2, false, "radio-proxy"},
                        Case{3, true, "radio-proxy"}}) {
    params.tcp_addresses = {live(c.listener)};
    auto result = connect();
    ASSERT_TRUE(result.has_value()) << c.listener;
    auto& connection = std::get<connected_peer::Stream>(*result).connection;
    auto& socket = std::get<PeerConnection::Tcp>(connection.stream).socket;
    EXPECT_EQ(socket.local_endpoint().address().is_v6(), c.v6) << c.listener;
    tcp::no_delay no_delay;
    socket.get_option(no_delay);
    EXPECT_TRUE(no_delay.value()) << c.listener;
    EXPECT_EQ(peer_transport_label(peer_connection_transport(connection)), c.label) << c.listener;
  }
}

TEST_F(ConnectPeerLan, AbortingWhileEveryAttemptHangsEndsAtOnceAndClosesEverySocket) {
  for (const char* address : kDeadAddresses) {
    params.tcp_addresses.push_back(socket_address(address, 40000));
  }
  const std::size_t before = test::open_descriptor_count();
  auto task = rt::spawn(dialler->executor(), connect_and_drop(params, *clock));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == std::size(kDeadAddresses); }));
  EXPECT_EQ(test::open_descriptor_count(), before + std::size(kDeadAddresses));
  task.abort();
  auto joined = dialler->run(task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, rt::TaskError::Kind::Aborted);
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(test::open_descriptor_count(), before);
}

}  // namespace
}  // namespace orb::mesh::testing
