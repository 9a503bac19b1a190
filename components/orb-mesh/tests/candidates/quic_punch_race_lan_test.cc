// The punch race over real QUIC endpoints on two devices of a test LAN, each on an io
// thread in its namespace: a candidate nobody answers and the listener's own address
// are dialed at once, and the listener wins while the dead dial is dropped; a listener
// whose key is not the one expected fails its pair and ends the race at once. A
// punch-back drops the connection it completes, and towards a dead candidate ends at its
// 700 ms as the expected outcome.
#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/punch_back.h"
#include "orb/mesh/candidates/quic_punch_race.h"
#include "orb/mesh/quic/accept.h"
#include "lan_pair.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;

// SetUp binds a listening endpoint at this fixed port on one device and a client endpoint on the
// other, and the tests give that client to the punch race or to a punch-back. The coroutines run
// on the io thread of the device they belong to while the test thread blocks for the result. The
// outcome is then checked twice, by the returned value and by the captured log lines. Endpoints
// are created, used and released on their own device's thread, so new steps that touch them should
// go through run or spawn as well.
constexpr std::uint16_t kPort = 40610;

class QuicPunchRaceLan : public ::testing::Test, protected LanPair {
 protected:
  void SetUp() override {
    ASSERT_EQ(start(), "");
    server = listener->run([&]() -> asio::awaitable<std::shared_ptr<QuicEndpoint>> {
      auto started = quic_transfer_listener_start(
          co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address(lan->ipv4_address(kListener)), kPort),
          server_key);
      // An ASSERT would expand to a plain return, which a coroutine cannot contain. The failure is
      // recorded here, and the null result stops the setup at the ASSERT outside.
      EXPECT_TRUE(started) << (started ? "" : started.error().display());
      co_return started ? *started : nullptr;
    }());
    ASSERT_TRUE(server);
    client = dialer->run([&]() -> asio::awaitable<std::shared_ptr<QuicEndpoint>> {
      // Port 0 lets the system choose a port; the race and the punch-back read it back from the
      // endpoint's local address.
      auto socket = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                             udp::endpoint(asio::ip::make_address(lan->ipv4_address(kDialer)), 0));
      EXPECT_TRUE(socket);
      auto endpoint = QuicEndpoint::create(co_await asio::this_coro::executor, std::move(*socket), nullptr);
      co_return endpoint ? *endpoint : nullptr;
    }());
    ASSERT_TRUE(client);
  }

  // GoogleTest calls TearDown after a failed SetUp too, so either io thread may be missing here.
  void TearDown() override {
    if (dialer) dialer->run([this]() -> asio::awaitable<void> {
      client.reset();
      co_return;
    }());
    if (listener) listener->run([this]() -> asio::awaitable<void> {
      server.reset();
      co_return;
    }());
  }

  // Blocks until the race has ended, which keeps the arguments and the lambda alive for the
  // coroutine that refers to them.
  tl::expected<PunchWinner, PunchRaceFailure> race(std::vector<Candidate> offered, QuicKey expected) {
    return dialer->run([&]() -> asio::awaitable<tl::expected<PunchWinner, PunchRaceFailure>> {
      PunchRaceInputs inputs;
      auto local = client->local_address();
      // The address has the same index as its endpoint in the list given to
      // quic_punch_dial_prepare, because a dial names its local endpoint by index.
      inputs.endpoints = {SocketAddress{local->address(), local->port(), 0}};
      inputs.clock = std::make_shared<rt::SteadyClock>();
      inputs.prepare = quic_punch_dial_prepare({client}, client_key, expected);
      co_return co_await quic_punch_race(std::move(offered), std::move(inputs));
    }(), std::chrono::seconds(30));
  }

  Candidate listener_candidate() const {
    return {SocketAddress{asio::ip::make_address(lan->ipv4_address(kListener)), kPort, 0}, QuicCandidateKind::Host};
  }

  identity::DeviceSigningKey client_key = quic_test_key();
  identity::DeviceSigningKey server_key = quic_test_key();
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> client;
  log::ScopedCapture capture;
};

TEST_F(QuicPunchRaceLan, TheAnsweringCandidateWinsAndTheDeadOneIsDropped) {
  // Spawned before the race because race() blocks this thread; the listener has to accept while
  // the dial is under way.
  auto accepted = listener->spawn([this]() -> asio::awaitable<bool> {
    auto connection = co_await quic_accept_authenticated(*server);
    co_return connection && connection->peer_key == quic_public_key(client_key);
  }());
  // Nothing listens at .250: that dial would wait out the handshake's own limits.
  const Candidate dead{*socket_address_parse("198.18.0.250:40610"), QuicCandidateKind::ServerReflexive};
  auto won = race({dead, listener_candidate()}, quic_public_key(server_key));
  ASSERT_TRUE(won) << won.error().error.display();
  EXPECT_EQ(won->addr, listener_candidate().addr);
  EXPECT_EQ(won->kind, QuicCandidateKind::Host);
  EXPECT_FALSE(won->via_relay);
  EXPECT_EQ(won->connection.peer_key, quic_public_key(server_key));
  // Waits for the listener's side and shows that the authentication went both ways: the listener
  // saw the client's key, as the dialer saw the server's.
  EXPECT_TRUE(accepted.get());
  // The dial to the dead address was dropped while pending, so it leaves no failure line, yet it
  // counts among the 2 tried.
  EXPECT_TRUE(capture.find("candidate failed; the others are still running").empty());
  ASSERT_EQ(capture.find("candidate won the punch; closing the rest").size(), 1u);
  EXPECT_EQ(capture.find("candidate won the punch; closing the rest")[0].field("tried"), "2");
}

TEST_F(QuicPunchRaceLan, AListenerWithAnotherKeyFailsItsPairAndTheRaceEndsAtOnce) {
  // A newly made key that the listener does not hold, so the handshake is expected to fail on the
  // peer's identity although the address answers.
  auto won = race({listener_candidate()}, quic_public_key(quic_test_key()));
  ASSERT_FALSE(won);
  EXPECT_EQ(won.error().error.display(), "none of the 1 punch attempts completed a QUIC handshake");
  // Exhausted rather than Deadline: the mismatch fails the lone pair, and with no trickle source
  // there is nothing more to wait for.
  EXPECT_EQ(won.error().end, PunchRaceEnd::Exhausted);
  EXPECT_EQ(capture.find("candidate failed; the others are still running").size(), 1u);
}

TEST_F(QuicPunchRaceLan, APunchBackEndsByItsOutcome) {
  struct Case {
    const char* name;
    Candidate target;
    PunchBackOutcome outcome;
    std::string line;
  };
  const Case cases[] = {
      {"the peer answers", listener_candidate(), PunchBackOutcome::Handshake,
       "a punch-back completed a handshake; dropping it, the offerer connects"},
      {"nobody answers", {*socket_address_parse("198.18.0.250:40610"), QuicCandidateKind::ServerReflexive},
       PunchBackOutcome::Sent, "punch-back sent; dropping it now its mapping is open"},
  };
  for (const auto& each : cases) {
    // The capture lasts for the whole test, so it is emptied to make the count of one line below
    // belong to this row.
    capture.clear();
    const auto outcome = dialer->run([&]() -> asio::awaitable<PunchBackOutcome> {
      // punch_back_build takes bound endpoints from a set. The fixture has a bare client, so one
      // is put together around it with its own address as the sole host candidate.
      auto bound = std::make_shared<BoundEndpoint>();
      bound->endpoint = client;
      const auto local = *client->local_address();
      bound->local = SocketAddress{local.address(), local.port(), 0};
      bound->candidates.push_back({bound->local, QuicCandidateKind::Host});
      // A new budget per row, so what the first punch-back spends cannot limit the second.
      PunchBackBudget budget;
      const std::vector<std::shared_ptr<const BoundEndpoint>> endpoints{bound};
      auto punch = punch_back_build(endpoints, {each.target},
                                    PunchBackDialConfig{client_key, std::nullopt, std::make_shared<rt::SteadyClock>()},
                                    proto::uuid_new_v4(), 1, budget);
      co_return co_await quic_punch_back(std::move(punch));
    }(), std::chrono::seconds(30));
    EXPECT_EQ(outcome, each.outcome) << each.name;
    EXPECT_EQ(capture.find(each.line).size(), 1u) << each.name;
  }
}

}  // namespace
}  // namespace orb::mesh::testing
