// Races through a real coturn from a device behind a NAT to a peer listening on a wan
// host. With the relay-only switch on, the device binds no host endpoint and offers its
// relayed endpoint alone: the race lets the peer in on the relay, its handshake runs
// through it, the winner is Relayed, and no datagram the peer receives from the relay is
// larger than the relay payload of 1425 bytes. With the peer's address denied on the
// server, the permission fails and the race dials anyway: the host endpoint wins.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/punch_dial.h"
#include "orb/mesh/candidates/relayed_endpoint.h"
#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/local_addresses.h"
#include "quic_fixture.h"
#include "support/namespace_io_thread.h"
#include "support/scoped_env.h"
#include "turn/coturn_rig.h"

namespace orb::mesh::testing {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::uint16_t kPeerPort = 40620;

class RelayedRace : public ::testing::Test, protected CoturnRig {
 protected:
  // coturn (tuned), the device behind a port-preserving NAT with an IPv4 allocation and
  // its relayed endpoint, and the peer listening on a wan host.
  std::string start(const std::function<void(test::CoturnOptions&)>& tune = {}) {
    auto created = test::TestInternet::create();
    if (!created) return created.error();
    internet.emplace(std::move(*created));
    auto wan = internet->add_wan_device();
    if (!wan) return wan.error();
    peer = *wan;
    const std::string started = start_coturn(tune);
    if (!started.empty()) return started;
    auto device = add_device_behind(test::Nat::PortPreserving);
    if (!device) return device.error();
    device_address = device->host.ipv4;
    thread = std::move(device->io);
    auto peer_io = test::NamespaceIoThread::start(peer.netns_path());
    if (!peer_io) return peer_io.error();
    peer_thread = std::move(*peer_io);
    listener = peer_thread->run([&]() -> asio::awaitable<std::shared_ptr<QuicEndpoint>> {
      auto listening = quic_transfer_listener_start(co_await asio::this_coro::executor,
                                                    udp::endpoint(asio::ip::make_address(peer.ipv4), kPeerPort), peer_key);
      co_return listening ? *listening : nullptr;
    }());
    if (!listener) return "the peer could not listen";
    const std::string allocated = allocate_v4(*thread, relay);
    if (!allocated.empty()) return allocated;
    return thread->run([&]() -> asio::awaitable<std::string> {
      auto entry = quic_endpoint_on_turn_allocation(co_await asio::this_coro::executor, key, relay);
      if (!entry) co_return entry.error().display();
      relayed = *entry;
      co_return std::string();
    }());
  }

  // The device's set: its host endpoints on the addresses QUIC may use (the device's own
  // address unless a switch says otherwise), then the relayed one.
  std::string gather(std::vector<asio::ip::address> addresses) {
    return thread->run([&]() -> asio::awaitable<std::string> {
      auto hosts = co_await quic_bind_endpoint_set(std::move(addresses), key, std::nullopt, nullptr, {},
                                                   std::make_shared<rt::SteadyClock>());
      auto made = quic_endpoint_set_with_relayed(std::move(hosts), RelayedSlots{relayed, nullptr});
      if (!made) co_return made.error().display();
      set = *made;
      co_return std::string();
    }());
  }

  struct Won {
    bool won = false;
    std::string error;
    std::optional<QuicCandidateKind> kind;
    bool via_relay = false;
    QuicKey peer{};
    std::string sent;
  };

  // The race to the peer's one host candidate; the winner then sends `bytes` on a stream
  // and waits until the peer has acknowledged them.
  Won race(std::size_t bytes = 0) {
    return thread->run(
        [&]() -> asio::awaitable<Won> {
          std::vector<Candidate> answer;
          answer.push_back({SocketAddress{asio::ip::make_address(peer.ipv4), kPeerPort, 0}, QuicCandidateKind::Host});
          auto raced = co_await quic_punch_race_dial(set, std::move(answer), nullptr, key, quic_public_key(peer_key),
                                                     std::make_shared<rt::SteadyClock>());
          if (!raced) co_return Won{false, raced.error().error.display(), std::nullopt, false, {}, {}};
          Won won{true, "", raced->kind, raced->via_relay, raced->connection.peer_key, {}};
          if (bytes == 0) co_return won;
          auto stream = co_await raced->connection.connection->open_bidi_stream();
          if (!stream) {
            won.sent = stream.error().display();
            co_return won;
          }
          std::vector<std::uint8_t> data(bytes);
          ByteStream{}.fill(data);
          auto written = co_await stream->send->write_owned(std::move(data));
          if (written) written = co_await stream->send->finish();
          if (!written) {
            won.sent = "the stream write failed";
            co_return won;
          }
          co_await stream->send->wait_acknowledged();
          won.sent = "acknowledged";
          co_return won;
        }(),
        60s);
  }

  void TearDown() override {
    if (peer_thread) peer_thread->run([this]() -> asio::awaitable<void> {
      listener.reset();
      co_return;
    }());
    if (thread) release_on(*thread, relay, set, relayed);
  }

  std::unique_ptr<test::NamespaceIoThread> thread;
  std::unique_ptr<test::NamespaceIoThread> peer_thread;
  test::InternetHost peer;
  std::string device_address;
  std::shared_ptr<const BoundEndpoint> relayed;
  identity::DeviceSigningKey key = quic_test_key();
  identity::DeviceSigningKey peer_key = quic_test_key();
  std::shared_ptr<QuicEndpoint> listener;
  std::shared_ptr<RelaySocket> relay;
  EndpointSet set;
  log::ScopedCapture capture;
};

TEST_F(RelayedRace, RelayOnlyOffersTheRelayedEndpointAloneAndWinsThroughTheRelay) {
  ASSERT_EQ(start(), "");
  // Datagrams from the relay at the peer: all of them, those above 1200 bytes of payload
  // (so that the limit below is met at all) and those above 1425.
  const std::string from_relay = "ip saddr " + turn_host.ipv4 + " udp dport " + std::to_string(kPeerPort);
  ASSERT_EQ(count_packets(peer.namespace_name, "input",
                          {{"relayed_all", from_relay},
                           {"relayed_large", from_relay + " udp length > 1208"},
                           {"relayed_over", from_relay + " udp length > 1433"}}),
            "");
  {
    test::ScopedEnv relay_only("ORB_MESH_TEST_RELAY_ONLY", "1");
    ASSERT_EQ(gather(local_addresses_for_quic(local_address_switches_read())), "");
  }
  ASSERT_EQ(set->size(), 1u);
  EXPECT_TRUE(set->front()->relayed());
  EXPECT_EQ(set->front()->initial_mtu, std::optional<std::uint16_t>(1425));
  auto alone = capture.find("no host QUIC endpoint could be bound; offering the relayed candidate alone");
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].field("error"), "this device has no local address to bind a QUIC endpoint to");

  const Won won = race(64 * 1024);
  ASSERT_TRUE(won.won) << won.error;
  EXPECT_EQ(won.kind, QuicCandidateKind::Relayed);
  EXPECT_TRUE(won.via_relay);
  EXPECT_EQ(won.peer, quic_public_key(peer_key));
  EXPECT_EQ(won.sent, "acknowledged");
  auto line = capture.find("candidate won the punch; closing the rest");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("kind"), "Relayed");
  EXPECT_EQ(line[0].field("target_kind"), "Host");
  EXPECT_TRUE(capture.find("could not permit the peer on the relay; punching anyway").empty());

  EXPECT_GT(counted(peer.namespace_name, "relayed_all").value_or(0), 0u);
  EXPECT_GT(counted(peer.namespace_name, "relayed_large").value_or(0), 0u);
  EXPECT_EQ(counted(peer.namespace_name, "relayed_over"), std::optional<std::uint64_t>(0));
}

TEST_F(RelayedRace, APeerTheServerRefusesIsDialedAnyway) {
  ASSERT_EQ(start([&](test::CoturnOptions& options) { options.denied_peer_ips = {peer.ipv4}; }), "");
  ASSERT_EQ(gather({asio::ip::make_address(device_address)}), "");
  ASSERT_EQ(set->size(), 2u);

  const Won won = race();
  ASSERT_TRUE(won.won) << won.error;
  EXPECT_EQ(won.kind, QuicCandidateKind::Host);
  EXPECT_FALSE(won.via_relay);
  auto refused = capture.find("could not permit the peer on the relay; punching anyway");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].field("error"), "");
  EXPECT_EQ(capture.find("punching every candidate at once").size(), 1u);
}

}  // namespace
}  // namespace orb::mesh::testing
