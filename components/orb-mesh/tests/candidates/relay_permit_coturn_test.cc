// A peer's candidates let in on a real coturn allocation (IPv4) before dialing: a wan
// peer's datagrams reach the relayed endpoint afterwards, an IPv6 target has no relay
// of its family, and an address the relay refuses is the failure reported.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <thread>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/relay_permit.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Calls the permit functions against a running coturn and judges them by real traffic, log lines
// or the relay's own state as well as by their results. SetUp builds two sides, each with its own
// IO thread: the device with its allocation and a datagram adapter over it, and a wan peer with a
// plain UDP socket. A test permits the peer from the device thread, then may send from the peer to
// the relayed endpoint and read the adapter. The peer socket is bound and released on its own
// thread, so TearDown needs both threads still running.
class RelayPermitCoturn : public ::testing::Test, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn(), "");
    auto device = add_device_behind(test::Nat::PortPreserving);
    ASSERT_TRUE(device) << device.error();
    thread = std::move(device->io);
    ASSERT_EQ(allocate_v4(*thread, relay), "");
    adapter = thread->run([&]() -> asio::awaitable<std::unique_ptr<DatagramSocket>> {
      co_return relay->datagram_socket();
    }());

    auto host = internet->add_wan_device();
    ASSERT_TRUE(host) << host.error();
    auto peer_io = test::NamespaceIoThread::start(host->netns_path());
    ASSERT_TRUE(peer_io) << peer_io.error();
    peer_thread = std::move(*peer_io);
    peer_thread->run([&]() -> asio::awaitable<void> {
      auto bound = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                            RelayPeer(asio::ip::make_address(host->ipv4), 0));
      // ASSERT_TRUE contains a plain return, which a coroutine may not have. The failure is only
      // recorded here, and the ASSERT after the run stops SetUp.
      EXPECT_TRUE(bound);
      if (bound) peer_socket = std::move(*bound);
      co_return;
    }());
    ASSERT_TRUE(peer_socket);
    // The bind asked for port 0, so the port the system chose is known only now.
    peer_address = *peer_socket->local_address();
  }

  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, so either thread may still be null.
    if (peer_thread) peer_thread->run([this]() -> asio::awaitable<void> {
      peer_socket.reset();
      co_return;
    }());
    if (thread) release_on(*thread, relay, adapter);
  }

  // Empty means success; otherwise it is the error's text, so a failing EXPECT_EQ prints the
  // reason. The fixture keeps its own reference to the relay for the traffic check that follows.
  std::string permit(std::vector<Candidate> targets) {
    return thread->run(
        [&]() -> asio::awaitable<std::string> {
          std::vector<std::shared_ptr<RelaySocket>> relays;
          relays.push_back(relay);
          auto done = co_await quic_relay_permit_peer(std::move(relays), std::move(targets));
          co_return done ? std::string() : done.error().display();
        }(),
        20s);
  }

  // Sends one datagram from the wan peer to the relayed address until the relay hands
  // one over, or a generous bound passes.
  bool peer_reaches_relay() {
    // One send is not enough: a datagram may be lost, or arrive just after this round's poll. Each
    // round sends again, polls once and pauses 50 ms, so a late datagram is picked up by a later
    // round.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      peer_thread->run([&]() -> asio::awaitable<void> {
        const std::uint8_t byte = 0x40;
        const DatagramOut out{relay->relayed(), std::span<const std::uint8_t>(&byte, 1)};
        (void)peer_socket->send_batch(std::span<const DatagramOut>(&out, 1));
        co_return;
      }());
      const bool got = thread->run([&]() -> asio::awaitable<bool> {
        auto batch = adapter->receive_batch();
        // A failed or empty batch counts as nothing yet. The source must equal the wan peer's own
        // address, so other traffic does not pass for it.
        co_return batch && !batch->empty() && batch->front().peer == peer_address;
      }());
      if (got) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Candidate candidate_of(const RelayPeer& peer) const {
    return {SocketAddress{peer.address(), peer.port(), 0}, QuicCandidateKind::ServerReflexive};
  }

  std::unique_ptr<test::NamespaceIoThread> thread;
  std::unique_ptr<test::NamespaceIoThread> peer_thread;
  std::shared_ptr<RelaySocket> relay;
  std::unique_ptr<DatagramSocket> adapter;
  std::unique_ptr<DatagramSocket> peer_socket;
  RelayPeer peer_address;
  log::ScopedCapture capture;
};

TEST_F(RelayPermitCoturn, APermittedPeerReachesTheRelayAndATargetOfAnotherFamilyIsSkipped) {
  const Candidate v6 = {*socket_address_parse("[fd00::5]:40600"), QuicCandidateKind::Host};
  // The IPv6 target is no failure: the result stays empty and only the log line tells of it.
  EXPECT_EQ(permit({candidate_of(peer_address), v6}), "");
  auto skipped = capture.find("no relay permission: this device holds no allocation of that family");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("addr"), "[fd00::5]:40600");
  EXPECT_TRUE(peer_reaches_relay());
}

TEST_F(RelayPermitCoturn, ARefusedAddressIsTheFailureAndTheOthersAreStillLetIn) {
  const Candidate refused = {*socket_address_parse("127.0.0.1:40600"), QuicCandidateKind::Host};
  // The refused address comes first on purpose. If the permits stopped at the first failure, the
  // wan peer would get none and peer_reaches_relay would run out its 20 s.
  const std::string failed = permit({refused, candidate_of(peer_address)});
  EXPECT_NE(failed.find("the relay could not carry a QUIC endpoint: "), std::string::npos) << failed;
  EXPECT_TRUE(peer_reaches_relay());
}

TEST_F(RelayPermitCoturn, AnOfferingPeerIsLetInAndAnsweredWithTheSetsCandidates) {
  const auto answer = thread->run(
      [&]() -> asio::awaitable<std::vector<Candidate>> {
        auto set = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>();
        auto relayed = std::make_shared<BoundEndpoint>();
        relayed->relay = relay;
        relayed->candidates.push_back({SocketAddress{relay->relayed().address(), relay->relayed().port(), 0},
                                       QuicCandidateKind::Relayed});
        set->push_back(relayed);
        // The loopback candidate is filtered out as in any offer; only the wan peer is let in.
        std::vector<Candidate> offered;
        offered.push_back({*socket_address_parse("127.0.0.1:40600"), QuicCandidateKind::Host});
        offered.push_back(candidate_of(peer_address));
        co_return co_await quic_relay_permit_offerer(EndpointSet(set), proto::uuid_new_v4(), std::move(offered));
      }(),
      20s);
  // The answer holds the set's one relayed candidate and none of the two that were offered.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].kind, QuicCandidateKind::Relayed);
  EXPECT_TRUE(capture.find("could not permit an offering peer on the relay; answering anyway").empty());
  // Asked of the allocation's state instead of by traffic. The second check shows that the
  // loopback address got no permission either.
  EXPECT_TRUE(turn_peer_carried(*relay->shared(), peer_address));
  EXPECT_FALSE(turn_peer_carried(*relay->shared(), RelayPeer(asio::ip::make_address("127.0.0.1"), 40600)));
}

}  // namespace
}  // namespace orb::mesh
