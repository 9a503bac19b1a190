// The TCP stage between two devices of a test LAN: device 1 dials device 2. Every
// address it is given is dialled at once; a dead address (its SYNs vanish), a closed
// port (refused at once) and a live listener show the completion order, the time
// limit on the manual clock, the cap on addresses, the labels and that nothing is left
// open when the stage ends or is aborted. Beside it, the route rule over the same real
// sockets with a scripted WebRTC offerer: which routes go on to WebRTC when TCP fails,
// which never do, and the journal and label each ends with. Nothing leaves the LAN's
// namespaces.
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

// Device 1's own address. A stream to a live listener on device 2 has to report it as its local
// end, which shows that the dial left from the right namespace.
constexpr const char* kDialler = "198.18.0.11";
constexpr const char* kPeerV4 = "198.18.0.12";
constexpr const char* kPeerV6 = "fd00::12";
// Four of them, so that several dials can hang at once; SetUp makes each one dead for device 1
// before a test uses it.
constexpr const char* kDeadAddresses[] = {"198.18.1.250", "198.18.1.251", "198.18.1.252",
                                          "198.18.1.253"};
// Nothing listens here: the fixture's listeners take ports picked by the system, so a dial to this
// port is refused at once.
constexpr std::uint16_t kClosedPort = 9;

// A listener that never accepts: the kernel completes the handshake, and no descriptor
// appears for the accepted side.
asio::awaitable<std::shared_ptr<tcp::acceptor>> listen_on(std::string address) {
  // The acceptor is built inside the coroutine on the executor that runs it, so it belongs to the
  // I/O thread of the device it was started on.
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the kernel choose a free port, so listeners cannot collide. The chosen number is
  // read back later through live().
  co_return std::make_shared<tcp::acceptor>(executor,
                                            tcp::endpoint(asio::ip::make_address(address), 0));
}

// Constructing a socket makes Asio set up its socket service and reactor for this context, which
// hold descriptors of their own. Doing that once in SetUp keeps them out of the difference when a
// test counts open descriptors. The socket itself is never connected and closes when the coroutine
// ends.
asio::awaitable<void> start_reactor() {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_return;
}

// The WebRTC stage's engine, scripted: counts its offers and fails with `failure`, or
// hands back a channel whose loop end it keeps and whose path cell reads `path`.
class ScriptedOfferer final : public WebRtcOfferer {
 public:
  ScriptedOfferer(std::optional<MeshError> failure, WebRtcPath path) : failure_(std::move(failure)), path_(path) {}
  asio::awaitable<tl::expected<WebRtcChannel, MeshError>> offer_and_connect(
      SignalingClient&, const proto::Uuid&, const std::optional<TurnCredentials>&) override {
    // Counted before the failure check, so an offer that fails counts as well as one that opens.
    ++offers;
    if (failure_) co_return tl::unexpected(*failure_);
    auto ends = duplex_pipe(64);
    // The loop's end of the pipe is kept as a member. If it were dropped here, the returned
    // channel would have lost its other side before the caller could look at it.
    loop_end_.emplace(std::move(ends.second));
    auto halves = std::move(ends.first).split();
    auto cell = webrtc_path_cell_new();
    // The path is stored before the channel is handed over, because the connection's label is
    // taken from this cell: Relay gives "webrtc-relay", Undecided just "webrtc".
    cell->store(path_);
    // The channel needs a real task handle for its loop, so a coroutine that finishes at once
    // stands in for it.
    auto loop = rt::spawn(co_await asio::this_coro::executor, idle());
    co_return WebRtcChannel{std::move(halves.first), std::move(halves.second), std::move(loop), std::move(cell)};
  }
  // Raised on the dialler's I/O thread, so a test reads it only after run() has returned.
  std::size_t offers = 0;

 private:
  static asio::awaitable<void> idle() { co_return; }
  std::optional<MeshError> failure_;
  WebRtcPath path_;
  std::optional<DuplexEnd> loop_end_;
};

// connect_peer with its parameters owned by the task, the result dropped.
asio::awaitable<void> connect_and_drop(ConnectPeerParams params, rt::Clock& clock) {
  // The clock is held by reference only, so it must outlive the task. The test that aborts this
  // task joins it before the fixture and its clock go away.
  co_await connect_peer(params, clock);
}

// Two devices, each with an I/O thread inside its own namespace. The LAN has to exist before the
// threads can be started in it, and the listeners need the threads. A fatal failure in SetUp skips
// the test body but still runs TearDown, which copes with threads that were never made.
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
    // The order of these two loops fixes the indices that live() takes: 0 and 1 are the peer's
    // IPv4 and IPv6 listeners, 2 and 3 the dialler's own loopback ones.
    for (const char* address : {kPeerV4, kPeerV6}) {
      listeners.push_back(peer->run(listen_on(address)));
    }
    for (const char* address : {"127.0.0.1", "::1"}) {
      listeners.push_back(dialler->run(listen_on(address)));
    }
    // Has to come before any test takes its first descriptor count.
    dialler->run(start_reactor());
    params.device_id = proto::uuid_new_v4();
    // The starting route for the TCP tests. connect() passes no stages, so a failed TCP stage ends
    // the whole effort there.
    params.route = SendRoute::StreamOnly;
  }

  void TearDown() override {
    // The acceptors refer to the I/O contexts of both threads, so they must be destroyed while
    // those threads still exist.
    listeners.clear();
    dialler.reset();
    peer.reset();
  }

  // Turns a listener's index into the address to dial, with the port the kernel assigned. An index
  // out of range throws instead of reading past the vector.
  SocketAddress live(std::size_t listener) const {
    const auto endpoint = listeners.at(listener)->local_endpoint();
    return SocketAddress{endpoint.address(), endpoint.port(), 0};
  }

  // Blocks the test thread until the effort has ended. A test that has to move the clock meanwhile
  // must spawn connect_peer instead, as nothing else would advance the time.
  ConnectResult connect() { return dialler->run(connect_peer(params, *clock)); }

  // Declared ahead of the threads so that it is destroyed after them, since they run in its
  // namespaces.
  std::optional<test::TestLan> lan;
  std::unique_ptr<test::NamespaceIoThread> dialler;
  std::unique_ptr<test::NamespaceIoThread> peer;
  std::vector<std::shared_ptr<tcp::acceptor>> listeners;  // peer v4, peer v6, own v4, own v6
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  ConnectPeerParams params;
};

TEST_F(ConnectPeerLan, ReachesTheLiveAddressPastADeadAndAClosedOneWhileTheClockStandsStill) {
  // The live address comes last on purpose. A dialler that took addresses in turn would wait on
  // the dead one for a limit that never passes on a standing clock.
  params.tcp_addresses = {socket_address(kDeadAddresses[0], 40000),
                          socket_address(kPeerV4, kClosedPort), live(0)};
  // The baseline already includes the listeners and the reactor, so the later difference counts
  // just what the dial left open.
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
  // All three dials were announced, yet one connection alone is reported as established, for the
  // live address.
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
  // Spawned instead of run, because the dead dial ends only when this thread advances the clock.
  auto pending = dialler->spawn(connect_peer(params, *clock));
  // Both conditions are needed before time moves. The refusal must have been recorded at 0 ms, and
  // the dead dial must already be sleeping: a sleep begun after the advance would have its
  // deadline 5 s later still, and the wait would never end.
  ASSERT_TRUE(eventually(
      [&] { return capture.find("TCP connection failed").size() == 1 && clock->sleepers() == 1; }));
  // One refused address must not end the stage while another dial is still pending.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock->advance(5s);
  ASSERT_EQ(pending.wait_for(test::kDefaultTimeout), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, MeshError::all_methods_failed());
  // Entries follow completion, not the order given: the dead address was listed first but comes
  // second, at 5000 ms, after the refusal at 0 ms.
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
  // Ports 1 to 20 on the peer give twenty distinct addresses that can be told apart in the
  // journal. Only ports 1 to 16 go into the expected set.
  for (std::uint16_t port = 1; port <= 20; ++port) {
    params.tcp_addresses.push_back(socket_address(kPeerV4, port));
    if (port <= 16) first_sixteen.insert(socket_address_text(params.tcp_addresses.back()));
  }
  log::ScopedCapture capture;
  auto result = connect();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, MeshError::all_methods_failed());
  // Sets are compared because the order in which sixteen refusals arrive is not fixed.
  std::set<std::string> dialled;
  for (const auto& entry : result.error().journal.entries) {
    dialled.insert(std::get<method::TcpDirect>(entry.method).addr);
  }
  // The set would hide an address dialled twice, so the number of entries is checked separately.
  EXPECT_EQ(result.error().journal.entries.size(), 16u);
  EXPECT_EQ(dialled, first_sixteen);
  EXPECT_EQ(capture.find("trying TCP connection").size(), 16u);
  // A single warning covers the whole list and gives both numbers, 20 offered and 16 allowed,
  // instead of one line for each address left out.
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
  // Listeners 2 and 3 are on the dialler's loopback, and a connection to loopback is labelled
  // "radio-proxy" where one to the peer's LAN address is "tcp".
  for (const auto& c : {Case{0, false, "tcp"}, Case{1, true, "tcp"}, Case{2, false, "radio-proxy"},
                        Case{3, true, "radio-proxy"}}) {
    params.tcp_addresses = {live(c.listener)};
    auto result = connect();
    ASSERT_TRUE(result.has_value()) << c.listener;
    auto& connection = std::get<connected_peer::Stream>(*result).connection;
    auto& socket = std::get<PeerConnection::Tcp>(connection.stream).socket;
    EXPECT_EQ(socket.local_endpoint().address().is_v6(), c.v6) << c.listener;
    tcp::no_delay no_delay;
    // Read back from the open socket itself, so this checks that the option was really set on the
    // connection handed out.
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
  // One sleeper for each dead address means that every dial is under way and waiting on its time
  // limit, so the abort hits them all in the middle.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == std::size(kDeadAddresses); }));
  // Four hanging dials hold four sockets. Without this check, the equal counts at the end could
  // also mean that none was ever opened.
  EXPECT_EQ(test::open_descriptor_count(), before + std::size(kDeadAddresses));
  task.abort();
  // Joining waits until the aborted task has unwound, which has to happen before the sleepers and
  // descriptors are counted.
  auto joined = dialler->run(task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, rt::TaskError::Kind::Aborted);
  // The clock was never advanced, so the sleeps can be gone only through cancellation, not by
  // running out.
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST_F(ConnectPeerLan, TheRouteDecidesWhetherWebRtcFollowsAFailedTcpStage) {
  const auto relay_error = MeshError::relay_allocation_failed("TURN allocate failed (error 508)");
  const auto closed = socket_address(kPeerV4, kClosedPort);
  const AttemptEntry refused{method::TcpDirect{socket_address_text(closed)},
                             outcome::Failed{ErrorCode::ConnectTcpFailed, "TCP connect failed: Connection refused"}, 0};
  enum class Address { Live, Refused };
  // Each row sets either a label or a failure. The number of offers and the number of dials
  // together show which stages ran, including a dial that failed before WebRTC took over.
  struct Row {
    const char* name;
    SendRoute route;
    Address address;
    bool signaling;
    std::optional<MeshError> offer_failure;
    WebRtcPath path;
    std::size_t offers;
    std::size_t dials;
    // The connection's label, or the failure with its journal.
    const char* label;
    std::optional<ConnectFailure> failure;
  };
  const std::vector<Row> rows = {
      {"stream-only, the address answers: TCP, no offer", SendRoute::StreamOnly, Address::Live, true, std::nullopt,
       WebRtcPath::Relay, 0, 1, "tcp", std::nullopt},
      {"stream-only, refused: WebRTC in the same effort, relayed", SendRoute::StreamOnly, Address::Refused, true,
       std::nullopt, WebRtcPath::Relay, 1, 1, "webrtc-relay", std::nullopt},
      {"stream-only, refused, WebRTC not decided yet", SendRoute::StreamOnly, Address::Refused, true, std::nullopt,
       WebRtcPath::Undecided, 1, 1, "webrtc", std::nullopt},
      {"stream-only, refused, WebRTC fails too: its entries after the TCP one", SendRoute::StreamOnly,
       Address::Refused, true, relay_error, WebRtcPath::Direct, 1, 1, nullptr,
       ConnectFailure{relay_error,
                      {{refused,
                        AttemptEntry{method::WebRtcDirect{},
                                     outcome::Skipped{"aborted before ICE: " + relay_error.display(), std::nullopt}, 0},
                        AttemptEntry{method::WebRtcRelay{},
                                     outcome::Failed{ErrorCode::ConnectRelayAllocationFailed,
                                                     "relay not allocated; " + relay_error.display()},
                                     0}}}}},
      {"stream-only, refused, no signaling: the TCP failure alone", SendRoute::StreamOnly, Address::Refused, false,
       std::nullopt, WebRtcPath::Direct, 0, 1, nullptr,
       ConnectFailure{MeshError::all_methods_failed(), {{refused}}}},
      {"browser-only beside a live address: WebRTC alone, nothing dialled", SendRoute::BrowserOnly, Address::Live,
       true, std::nullopt, WebRtcPath::Direct, 1, 0, "webrtc-direct", std::nullopt},
      {"QUIC-capable without QUIC engines, refused: TCP's failure, never WebRTC", SendRoute::QuicCapable,
       Address::Refused, true, std::nullopt, WebRtcPath::Direct, 0, 1, nullptr,
       ConnectFailure{MeshError::all_methods_failed(), {{refused}}}},
      {"QUIC-capable, the address answers: TCP", SendRoute::QuicCapable, Address::Live, true, std::nullopt,
       WebRtcPath::Direct, 0, 1, "tcp", std::nullopt},
  };
  // Given to every row, so a WebRTC failure here always writes a relay entry as well and the path
  // for missing credentials is not entered.
  const TurnCredentials turn{"198.19.0.10:3478", "1700000000:device", "secret", std::nullopt, std::nullopt};
  SignalingClient signaling;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new offerer for each row starts its count at zero and carries that row's outcome.
    auto offerer = std::make_shared<ScriptedOfferer>(row.offer_failure, row.path);
    ConnectionStages stages;
    stages.webrtc = offerer;
    params.route = row.route;
    params.tcp_addresses = {row.address == Address::Live ? live(0) : closed};
    // A null pointer is how the parameters say that this device has no signaling session.
    params.signaling = row.signaling ? &signaling : nullptr;
    params.turn_credentials = turn;
    log::ScopedCapture capture;
    auto result = dialler->run(connect_peer(params, *clock, stages));
    EXPECT_EQ(offerer->offers, row.offers);
    EXPECT_EQ(capture.find("trying TCP connection").size(), row.dials);
    if (row.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().error.debug(), row.failure->error.debug());
      EXPECT_EQ(result.error().journal, row.failure->journal);
      // Failure rows have no label, and building a string_view from their null pointer below would
      // be undefined, so they must not get that far.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().error.display();
    auto* stream = std::get_if<connected_peer::Stream>(&*result);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(peer_transport_label(peer_connection_transport(stream->connection)), std::string_view(row.label));
  }
}

}  // namespace
}  // namespace orb::mesh::testing
