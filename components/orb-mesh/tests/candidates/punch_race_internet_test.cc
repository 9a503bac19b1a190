// Two devices behind two NAT routers of the test internet, coturn on the wan as their
// STUN server, each with an endpoint set gathered there: the dialer races the peer's
// candidates while the peer punches back towards the dialer's. Behind port-preserving
// routers the server-reflexive pair wins; behind symmetric ones every pair fails.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "orb/log/capture_sink.h"
#include "orb/mesh/candidates/punch_back.h"
#include "orb/mesh/candidates/punch_dial.h"
#include "quic_fixture.h"
#include "support/namespace_io_thread.h"
#include "turn/coturn_rig.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;

struct Side {
  test::InternetHost host;
  std::unique_ptr<test::NamespaceIoThread> io;
  identity::DeviceSigningKey key = quic_test_key();
  EndpointSet set;
};

class PunchAcrossNats : public ::testing::TestWithParam<test::Nat>, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn(), "");
    const auto server = coturn->udp_address_v4();
    stun_text = server.address().to_string() + ":" + std::to_string(server.port());
    for (Side* side : {&dialer, &peer}) {
      auto device = add_device_behind(GetParam());
      ASSERT_TRUE(device) << device.error();
      // Like a home router, each drops what the wan sends it unasked. Without that the
      // first punch to arrive is taken in by the router itself (no socket: a port
      // unreachable), and its conntrack entry then makes the masquerade move the
      // device's own outgoing mapping to another port.
      auto guarded = internet->namespaces().run_expecting_success(
          internet->router(device->lan).namespace_name,
          {"nft", "add table inet guard; add chain inet guard input { type filter hook input priority 0; }; "
                  "add rule inet guard input iifname wan0 ct state new drop"});
      ASSERT_TRUE(guarded) << guarded.error();
      side->host = device->host;
      side->io = std::move(device->io);
      const std::string bound = side->io->run(
          [&]() -> asio::awaitable<std::string> {
            std::vector<asio::ip::address> addresses;
            addresses.push_back(asio::ip::make_address(side->host.ipv4));
            auto made = co_await quic_bind_endpoint_set(std::move(addresses), side->key, stun_text, nullptr, {},
                                                        std::make_shared<rt::SteadyClock>());
            if (!made) co_return made.error().display();
            side->set = *made;
            co_return std::string();
          }(),
          30s);
      ASSERT_EQ(bound, "");
      ASSERT_EQ(quic_endpoint_set_addresses(side->set).size(), 2u) << "host and server-reflexive";
    }
  }

  void TearDown() override {
    for (Side* side : {&dialer, &peer}) {
      if (!side->io) continue;
      side->io->run([side]() -> asio::awaitable<void> {
        side->set.reset();
        co_return;
      }());
    }
  }

  std::string stun_text;
  Side dialer;
  Side peer;
  log::ScopedCapture capture;
};

TEST_P(PunchAcrossNats, TheDialerRacesWhileThePeerPunchesBack) {
  // The peer punches back from its endpoints for its 700 ms while the dialer races.
  auto punched = asio::co_spawn(
      peer.io->context(),
      [&]() -> asio::awaitable<PunchBackOutcome> {
        PunchBackBudget budget;
        auto punch = punch_back_build(*peer.set, quic_endpoint_set_addresses(dialer.set),
                                      PunchBackDialConfig{peer.key, std::nullopt, std::make_shared<rt::SteadyClock>()},
                                      proto::uuid_new_v4(), 1, budget);
        co_return co_await quic_punch_back(std::move(punch));
      }(),
      asio::use_future);
  const auto raced = dialer.io->run(
      [&]() -> asio::awaitable<tl::expected<PunchWinner, PunchRaceFailure>> {
        co_return co_await quic_punch_race_dial(dialer.set, quic_endpoint_set_addresses(peer.set), nullptr, dialer.key,
                                                quic_public_key(peer.key), std::make_shared<rt::SteadyClock>());
      }(),
      30s);
  ASSERT_EQ(punched.wait_for(30s), std::future_status::ready);
  punched.get();
  if (GetParam() == test::Nat::PortPreserving) {
    ASSERT_TRUE(raced) << raced.error().error.display();
    EXPECT_EQ(raced->kind, QuicCandidateKind::ServerReflexive);
    EXPECT_EQ(raced->connection.peer_key, quic_public_key(peer.key));
    // The connection goes on the dialer's thread, as its endpoint does.
    auto connection = std::move(raced->connection.connection);
    dialer.io->run([&connection]() -> asio::awaitable<void> {
      connection.reset();
      co_return;
    }());
  } else {
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().error.display(), "none of the 2 punch attempts completed a QUIC handshake");
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, PunchAcrossNats, ::testing::Values(test::Nat::PortPreserving, test::Nat::Symmetric),
                         [](const ::testing::TestParamInfo<test::Nat>& info) {
                           return std::string(info.param == test::Nat::PortPreserving ? "PortPreserving" : "Symmetric");
                         });

}  // namespace
}  // namespace orb::mesh::testing
