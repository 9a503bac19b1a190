// Two devices behind NAT routers of the test internet, each with its own candidate
// exchange and signaling client; the signaling test server and coturn on the wan. The
// dialer sends its offer through the server, the peer's responder answers it and
// punches back, and the dialer's race reaches the peer, whose accept task hands the
// connection on. Behind port-preserving routers the server-reflexive pair wins; behind
// symmetric ones only the TURN relay carries the connection.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "discovery_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/connection/exchange_signaling.h"
#include "orb/rt/task_handle.h"
#include "quic_fixture.h"
#include "signaling_fixture.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;

// Builds two devices and dials one from the other, once per NAT case, then checks both ends
// through one log capture. SetUp starts the servers first because each device's config needs their
// addresses, and it spawns the peer's responder last. The test thread drives each device by
// handing coroutines to that device's io thread and waiting for the result. Exchanges, receivers
// and connections are released on the io thread they run on, so teardown needs those threads still
// alive.
struct Device {
  std::optional<identity::DeviceIdentity> identity;
  test::InternetHost host;
  std::unique_ptr<test::NamespaceIoThread> io;
  std::unique_ptr<SignalingHarness> signaling;
  std::shared_ptr<SignalingClient> client;
  std::shared_ptr<QuicExchange> exchange;
  // Held by pointer so that it can be destroyed on its own, on the io thread; the second test does
  // so to close the peer's queue early.
  std::unique_ptr<rt::QueueReceiver<AcceptedPeer>> accepted;
};

// One row of the case table. relay and kind must agree: a row that refuses the dialer's relay
// can't expect Relayed to win.
struct NatCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique in the table.
  const char* name;
  test::Nat nat;
  // The dialer's relay: coturn, or refused before any allocation.
  bool relay;
  // The candidate kind that must win the dialer's race, compared with the "kind" field of its log
  // record.
  QuicCandidateKind kind;
};

class ExchangeAcrossNats : public ::testing::TestWithParam<NatCase>, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn(), "");
    const auto server = coturn->udp_address_v4();
    const std::string coturn_text = server.address().to_string() + ":" + std::to_string(server.port());
    const auto [user, credential] = credentials();
    turn = TurnCredentials{coturn_text, user, credential, coturn_text, std::nullopt};

    auto signal_host = internet->add_server("signal");
    ASSERT_TRUE(signal_host) << signal_host.error();
    test::SignalingTestServer::Options server_options;
    server_options.tls = true;
    // The client dials an address and not a host name, so the certificate has to carry that
    // address to pass the TLS name check.
    server_options.certificate_names = {signal_host->ipv4};
    signaling_server = test::SignalingTestServer::start(server_options);
    // Port 0 lets the system pick a free port. The call returns the one chosen, and the url below
    // has to be built from it.
    auto port = signaling_server->listen_in_namespace(signal_host->netns_path(), 0, signal_host->ipv4);
    ASSERT_TRUE(port) << port.error();
    const std::string url = "wss://" + signal_host->ipv4 + ":" + std::to_string(*port) + "/ws";

    std::uint8_t seed = 40;
    // seed goes up before each use, so the dialer's identity comes from 41 and the peer's from 42.
    // They must differ, as the test tells the two devices apart by id and key.
    for (Device* device : {&dialer, &peer}) {
      device->identity.emplace(test_identity(++seed, device == &dialer ? "dialer" : "peer"));
      auto placed = add_device_behind(GetParam().nat);
      ASSERT_TRUE(placed) << placed.error();
      // Like a home router, each drops what the wan sends it unasked.
      auto guarded = internet->namespaces().run_expecting_success(
          internet->router(placed->lan).namespace_name,
          {"nft", "add table inet guard; add chain inet guard input { type filter hook input priority 0; }; "
                  "add rule inet guard input iifname wan0 ct state new drop"});
      // The input hook sees packets meant for the router itself, which are those the NAT matched
      // to no inner host. Matching only the state "new" leaves replies to flows the device opened
      // untouched, so STUN answers and punched paths still get through.
      ASSERT_TRUE(guarded) << guarded.error();
      device->host = placed->host;
      device->io = std::move(placed->io);
      device->signaling = std::make_unique<SignalingHarness>(device->host.netns_path());
      auto config_of = device->signaling->config(*device->identity, url);
      // The server's certificate is signed by a test authority that no system store knows; without
      // this root the wss handshake would fail.
      config_of.environment.trust.extra_roots_pem.push_back(signaling_server->authority().ca_certificate_pem);
      auto connected = device->signaling->connect(std::move(config_of));
      ASSERT_TRUE(connected) << connected.error().display();
      device->client = *connected;

      QuicExchangeConfig config{
          .executor = device->io->executor(),
          .key = device->identity->signing_key,
          .clock = std::make_shared<rt::SteadyClock>(),
          .timings = {},
          .local_addresses = [address = device->host.ipv4] {
            return std::vector<asio::ip::address>{asio::ip::make_address(address)};
          },
          .relay_allocate = {},
      };
      // Taking the relay from the dialer keeps a relayed pair of its own out of the race in the
      // punched case. The peer keeps the default allocator in both cases.
      if (device == &dialer && !GetParam().relay) {
        config.relay_allocate = [](const StunTurnConfig&) -> RelayAllocate {
          return [](RelayFamily) -> asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, std::string>> {
            co_return tl::unexpected(std::string("no relay in this case"));
          };
        };
      }
      // The exchange gets the sending end and the device keeps the receiving one, which is where a
      // test picks up connections the peer has accepted.
      auto [sender, receiver] = rt::bounded_queue<AcceptedPeer>(kAcceptedPeerQueueCapacity);
      device->accepted = std::make_unique<rt::QueueReceiver<AcceptedPeer>>(std::move(receiver));
      device->exchange = QuicExchange::create(std::move(config), std::move(sender));
    }
    // Only the peer is configured here; the dialer is given the same credentials as an argument of
    // each dial.
    peer.exchange->set_ice_config(stun_turn_config_from(turn));
    peer.exchange->set_punch_back_gate([](proto::Uuid) -> asio::awaitable<bool> { co_return true; });
    // The subscription is made while the arguments are evaluated, before the task is spawned and
    // before a test body can dial, so no offer can come ahead of it.
    responder.emplace(rt::spawn(peer.io->executor(), quic_candidate_responder(peer.exchange, peer.client,
                                                                           signaling_subscribe(*peer.client))));
  }

  void TearDown() override {
    // The responder holds the peer's client: it goes first.
    if (responder) {
      responder->abort();
      // abort() doesn't wait for the task to end, so the teardown polls until it has before it
      // takes the exchange and client apart.
      eventually([&] { return responder->is_finished(); });
    }
    for (Device* device : {&dialer, &peer}) {
      if (!device->io) continue;
      device->io->run(
          [device]() -> asio::awaitable<void> {
            device->exchange->shutdown();
            device->exchange.reset();
            device->accepted.reset();
            co_return;
          }(),
          30s);
      // Dropped before the harness that connected it.
      device->client.reset();
      device->signaling.reset();
    }
  }

  TurnCredentials turn;
  std::unique_ptr<test::SignalingTestServer> signaling_server;
  Device dialer;
  Device peer;
  // Empty until the last step of SetUp, so TearDown can tell whether there is a task to stop.
  std::optional<rt::TaskHandle<std::string>> responder;
  // Both devices live in this process, so one capture holds the records of the dialer and the peer
  // alike. As a member it is already capturing when SetUp runs.
  log::ScopedCapture capture;
};

TEST_P(ExchangeAcrossNats, TheOfferIsAnsweredAndTheRaceReachesThePeer) {
  auto dialed = dialer.io->run(quic_connect_via_exchange(dialer.exchange, peer.identity->id,
                                                         quic_public_key(peer.identity->signing_key), turn,
                                                         dialer.client),
                               60s);
  // On a failure, what both sides logged tells which step went wrong.
  std::string logged;
  if (!dialed) {
    for (const auto& event : capture.events()) {
      logged += event.target + " " + event.message;
      for (const auto& field : event.fields) logged += " " + field.first + "=" + field.second;
      logged += "\n";
    }
  }
  ASSERT_TRUE(dialed) << dialed.error().error.display() << "\n" << logged;
  auto* quic = std::get_if<connected_peer::Quic>(&*dialed);
  ASSERT_NE(quic, nullptr);
  auto established = capture.find("QUIC connection established by punching an exchanged candidate");
  // Exactly one: the race may try several pairs, but only the winner may be reported, and the
  // accepting peer must not log this line as well.
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].field("kind"), quic_candidate_kind_log(GetParam().kind));

  // The peer's accept task hands over the connection with the dialer's proven key.
  auto accepted = peer.io->run(
      [&]() -> asio::awaitable<std::optional<AcceptedPeer>> { co_return co_await peer.accepted->recv(); }(), 30s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->key, quic_public_key(dialer.identity->signing_key));
  auto answered = capture.find("answering a peer's candidate offer");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].field("peer"), proto::uuid_to_string(dialer.identity->id));
  // In the relayed case it is left open whether the peer punches back, since the connection
  // doesn't depend on it.
  if (GetParam().kind == QuicCandidateKind::ServerReflexive) {
    EXPECT_EQ(capture.find("punching back to open this device's NAT for an offering peer").size(), 1u);
  }
  peer.io->run(
      [&]() -> asio::awaitable<void> {
        accepted.reset();
        co_return;
      }(),
      30s);
  // Moved out of the result so that the last step can release it on the dialer's io thread;
  // otherwise it would be destroyed with dialed on the test thread.
  auto connection = std::move(quic->connection);
  dialer.io->run(
      [&]() -> asio::awaitable<void> {
        connection.reset();
        co_return;
      }(),
      30s);
}

TEST_P(ExchangeAcrossNats, APunchedConnectionThatNothingDrainsStopsTheSetAccepting) {
  if (GetParam().nat != test::Nat::PortPreserving) GTEST_SKIP() << "one path is enough for the accept step";
  // Nothing takes the peer's punched connections any more.
  peer.io->run(
      [&]() -> asio::awaitable<void> {
        // Destroying the receiver closes the queue, so the peer's next attempt to hand over a
        // connection fails.
        peer.accepted.reset();
        co_return;
      }(),
      30s);
  auto dialed = dialer.io->run(quic_connect_via_exchange(dialer.exchange, peer.identity->id,
                                                         quic_public_key(peer.identity->signing_key), turn,
                                                         dialer.client),
                               60s);
  // The dial still succeeds: the handshake is complete before the peer finds that it has nowhere
  // to put the connection.
  ASSERT_TRUE(dialed) << dialed.error().error.display();
  // Polled, because the peer logs this from its own thread, possibly after the dial has returned.
  EXPECT_TRUE(eventually([&] {
    return !capture.find("nothing is draining accepted QUIC peers; this endpoint set stops accepting").empty();
  }));
  dialer.io->run(
      [&]() -> asio::awaitable<void> {
        // The result has no reset, so assigning an error is what destroys the connection it holds,
        // here on the io thread. The error itself is never read.
        dialed = tl::unexpected(ConnectFailure{MeshError::quic_failed("released by the test"), {}});
        co_return;
      }(),
      30s);
}

// A symmetric NAT maps each destination to a new port, so the address a STUN server reports is not
// the one the other device would have to reach. That is why the second row allows the relay and
// expects it to win.
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeAcrossNats,
    ::testing::Values(NatCase{"PortPreservingPunched", test::Nat::PortPreserving, false, QuicCandidateKind::ServerReflexive},
                      NatCase{"SymmetricRelayed", test::Nat::Symmetric, true, QuicCandidateKind::Relayed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh::testing
