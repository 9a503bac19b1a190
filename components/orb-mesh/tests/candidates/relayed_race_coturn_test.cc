// A race from a relayed endpoint alone: a device behind a NAT holds an allocation on a
// real coturn, the peer listens on a wan host; the race lets the peer in on the relay
// and its handshake runs through it, so the winner is Relayed.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/punch_dial.h"
#include "orb/mesh/quic/accept.h"
#include "quic_fixture.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::uint16_t kPeerPort = 40620;

class RelayedRace : public ::testing::Test, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn(), "");
    auto device = add_device_behind(test::Nat::PortPreserving);
    ASSERT_TRUE(device) << device.error();
    thread = std::move(device->io);
    auto wan = internet->add_wan_device();
    ASSERT_TRUE(wan) << wan.error();
    peer_address = wan->ipv4;
    auto peer_io = test::NamespaceIoThread::start(wan->netns_path());
    ASSERT_TRUE(peer_io) << peer_io.error();
    peer_thread = std::move(*peer_io);
    listener = peer_thread->run([&]() -> asio::awaitable<std::shared_ptr<QuicEndpoint>> {
      auto started = quic_transfer_listener_start(co_await asio::this_coro::executor,
                                                  udp::endpoint(asio::ip::make_address(peer_address), kPeerPort), peer_key);
      co_return started ? *started : nullptr;
    }());
    ASSERT_TRUE(listener);

    ASSERT_EQ(allocate_v4(*thread, relay), "");
    const std::string made = thread->run([&]() -> asio::awaitable<std::string> {
      auto entry = quic_endpoint_on_turn_allocation(co_await asio::this_coro::executor, key, relay);
      if (!entry) co_return entry.error().display();
      auto list = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>();
      list->push_back(*entry);
      set = list;
      co_return std::string();
    }());
    ASSERT_EQ(made, "");
  }

  void TearDown() override {
    if (peer_thread) peer_thread->run([this]() -> asio::awaitable<void> {
      listener.reset();
      co_return;
    }());
    if (thread) release_on(*thread, relay, set);
  }

  std::unique_ptr<test::NamespaceIoThread> thread;
  std::unique_ptr<test::NamespaceIoThread> peer_thread;
  std::string peer_address;
  identity::DeviceSigningKey key = quic_test_key();
  identity::DeviceSigningKey peer_key = quic_test_key();
  std::shared_ptr<QuicEndpoint> listener;
  std::shared_ptr<RelaySocket> relay;
  EndpointSet set;
  log::ScopedCapture capture;
};

TEST_F(RelayedRace, TheRelayedEndpointWinsThroughTheRelay) {
  struct Won {
    bool won = false;
    std::string error;
    std::optional<QuicCandidateKind> kind;
    bool via_relay = false;
    QuicKey peer{};
  };
  const Won won = thread->run(
      [&]() -> asio::awaitable<Won> {
        std::vector<Candidate> answer;
        answer.push_back({SocketAddress{asio::ip::make_address(peer_address), kPeerPort, 0}, QuicCandidateKind::Host});
        auto raced = co_await quic_punch_race_dial(set, std::move(answer), nullptr, key, quic_public_key(peer_key),
                                                   std::make_shared<rt::SteadyClock>());
        if (!raced) co_return Won{false, raced.error().error.display(), std::nullopt, false, {}};
        co_return Won{true, "", raced->kind, raced->via_relay, raced->connection.peer_key};
      }(),
      30s);
  ASSERT_TRUE(won.won) << won.error;
  EXPECT_EQ(won.kind, QuicCandidateKind::Relayed);
  EXPECT_TRUE(won.via_relay);
  EXPECT_EQ(won.peer, quic_public_key(peer_key));
  auto line = capture.find("candidate won the punch; closing the rest");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("kind"), "Relayed");
  EXPECT_EQ(line[0].field("target_kind"), "Host");
  EXPECT_TRUE(capture.find("could not permit the peer on the relay; punching anyway").empty());
}

}  // namespace
}  // namespace orb::mesh::testing
