// Real services end to end: a signaling client behind each kind of NAT proves itself to
// the signaling server over wss, gets TURN credentials that name coturn ("turn:" in one
// run, only "turns:" in another) and takes allocations of both families with them; over
// UDP a CreatePermission follows, granted while the nonce is fresh and refused with 438
// once coturn has let it go stale.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "orb/mesh/connection/turn_server_entry.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/turn/turn_allocate.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "signaling_fixture.h"
#include "support/coturn_server.h"
#include "support/signaling_test_server.h"
#include "support/test_internet.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CoturnServer;
using test::Nat;

// One row of the table at the end of the file. The name becomes the suffix of the test's name, so
// it has to be unique and made of letters, digits and underscores, as GoogleTest requires.
struct ServicesCase {
  const char* name;
  Nat nat;
  bool tls_only;
  // Used twice: as coturn's nonce lifetime and as the base of the wait before CreatePermission.
  // With 1s the body sleeps 2 s, so the nonce has run out by then; with none there is no wait.
  std::optional<std::chrono::seconds> stale_nonce;
  // The CreatePermission's outcome over UDP ("" granted); unused for TLS.
  std::string permission;
};

const auto kDesk = testing::test_identity(3, "Desk");

class TurnServices : public ::testing::TestWithParam<ServicesCase> {};

// Flattens the two kinds of TLS name to the plain text that the allocate request takes.
std::string tls_name_text(const RelayTlsName& name) {
  if (const auto* address = std::get_if<RelayTlsAddressName>(&name)) return address->address;
  return std::get<RelayTlsDnsName>(name).name;
}

TEST_P(TurnServices, CredentialsFromSignalingTakeAllocationsOnCoturn) {
  // The hosts come first because their addresses go into the certificates, the server lists and
  // the URL below. The setup checks are ASSERTs since the lines after them dereference the result.
  auto internet = test::TestInternet::create();
  ASSERT_TRUE(internet) << internet.error();
  auto turn_host = internet->add_server("turn");
  ASSERT_TRUE(turn_host) << turn_host.error();
  auto signal_host = internet->add_server("signal");
  ASSERT_TRUE(signal_host) << signal_host.error();

  // Made for both of the relay's addresses. The allocation is later given this authority as an
  // extra root, separate from the one that signs for the signaling server.
  const auto relay_ca = test::make_test_certificate_authority({turn_host->ipv4, turn_host->ipv6});
  // The signaling server below gets the same secret. The two share nothing else here, so
  // credentials minted by one are accepted by the other only while both strings match.
  test::CoturnOptions coturn_options{*turn_host, "rig-secret"};
  // The coroutine below compares the granted lifetime with 300, so the two numbers change
  // together. The 240s in the request is not the figure expected back.
  coturn_options.max_allocate_lifetime = 300s;
  coturn_options.stale_nonce = GetParam().stale_nonce;
  coturn_options.tls = test::TlsIdentityPem{relay_ca.server_certificate_pem, relay_ca.server_key_pem};
  auto coturn = CoturnServer::start(coturn_options);
  ASSERT_TRUE(coturn) << coturn.error();

  test::SignalingTestServer::Options server_options;
  server_options.tls = true;
  server_options.certificate_names = {signal_host->ipv4};
  server_options.turn_secret = "rig-secret";
  if (GetParam().tls_only) {
    // With TLS only, no "stun:" or "turn:" URL is on offer, so the client has nothing but the TLS
    // entry to choose. The UDP rows list both kinds, and the entry picked must then be the "turn:"
    // one.
    server_options.ice_servers = {{{"turns:" + turn_host->ipv4 + ":5349?transport=tcp"}, true}};
  } else {
    server_options.ice_servers = {{{"stun:" + turn_host->ipv4 + ":3478"}, false},
                                  {{"turn:" + turn_host->ipv4 + ":3478?transport=udp"}, true}};
  }
  auto server = test::SignalingTestServer::start(server_options);
  // Port 0 lets the system choose; the port returned goes into the client's URL.
  auto port = server->listen_in_namespace(signal_host->netns_path(), 0, signal_host->ipv4);
  ASSERT_TRUE(port) << port.error();

  auto lan = internet->add_lan(GetParam().nat);
  ASSERT_TRUE(lan) << lan.error();
  auto device = internet->add_device(*lan);
  ASSERT_TRUE(device) << device.error();

  // The harness is given the device's namespace, which puts the client behind the NAT under test
  // instead of next to the servers.
  SignalingHarness harness(device->netns_path());
  auto config = harness.config(
      kDesk, "wss://" + signal_host->ipv4 + ":" + std::to_string(*port) + "/ws");
  config.environment.trust.extra_roots_pem = {server->authority().ca_certificate_pem};
  auto client = harness.connect(std::move(config));
  ASSERT_TRUE(client) << client.error().display();
  const auto credentials = harness.run(signaling_request_turn((*client)->shared()));
  // Two layers are checked: the request itself can fail, and one that succeeds can still hold no
  // credentials.
  ASSERT_TRUE(credentials) << credentials.error().display();
  ASSERT_TRUE(*credentials);
  const auto entry = turn_server_entry(**credentials);
  ASSERT_TRUE(entry) << entry.error().display();
  // A TLS name is expected just for the "turns:" row; over UDP there is no certificate to compare
  // it with.
  EXPECT_EQ(entry->tls_name.has_value(), GetParam().tls_only);
  const auto server_address = socket_address_parse(entry->server);
  ASSERT_TRUE(server_address) << entry->server;

  TurnAllocateEnvironment environment;
  environment.extra_roots_pem = {relay_ca.ca_certificate_pem};
  // One set of credentials serves both allocations. Coturn is reached over the IPv4 address of its
  // URL in both passes; what changes is the family of the relayed address asked for.
  for (const auto family : {RelayFamily::IPv4, RelayFamily::IPv6}) {
    SCOPED_TRACE(std::string(relay_family_name(family)));
    TurnAllocateRequest request{240s,
                                {server_address->address, server_address->port},
                                entry->tls_name ? std::optional(tls_name_text(*entry->tls_name))
                                                : std::nullopt,
                                entry->user_name,
                                entry->credential,
                                family};
    // The coroutine reports by text, empty for success, because an ASSERT contains a plain return,
    // which a coroutine does not allow. The lambda's captures stay valid since the temporary lives
    // until run has returned. The 30s has to cover the stale nonce's wait too.
    const std::string outcome = harness.run(
        [&]() -> asio::awaitable<std::string> {
          const auto executor = co_await asio::this_coro::executor;
          auto allocated =
              co_await turn_allocation_take(executor, environment, request);
          if (!allocated) co_return "allocate: " + allocated.error().display();
          if (allocated->lifetime != 300) co_return "lifetime " + std::to_string(allocated->lifetime);
          if (relay_family_of(allocated->relayed) != family) co_return std::string("wrong family");
          // An allocation carried over TLS has no datagram socket and ends here with the empty
          // text. That is why the check below expects an empty outcome for TLS rows whatever their
          // permission says.
          auto* socket = std::get_if<std::shared_ptr<DatagramSocket>>(&allocated->carrier);
          if (socket == nullptr) co_return std::string();
          rt::SteadyClock clock;
          if (GetParam().stale_nonce) co_await clock.sleep_for(*GetParam().stale_nonce + 1s);
          // The peer is of the relayed address's own family; TURN refuses a permission across
          // families with error 443, which would hide the result wanted here.
          const auto peer = family == RelayFamily::IPv6
                                ? stun::SocketAddress(asio::ip::make_address("fd19::101"), 5000)
                                : stun::SocketAddress(asio::ip::make_address("198.19.0.101"), 5000);
          auto permitted =
              co_await turn_client_create_permission(allocated->auth, **socket, clock, peer);
          if (!permitted) co_return permitted.error().display();
          co_return std::string();
        }(),
        30s);
    EXPECT_EQ(outcome, GetParam().tls_only ? std::string() : GetParam().permission)
        << coturn->log_text();
  }
}

// The loop over families runs within each row, so the stale row sleeps its 2 s twice.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnServices,
    ::testing::Values(
        ServicesCase{"udp_behind_port_preserving", Nat::PortPreserving, false, std::nullopt, ""},
        ServicesCase{"udp_behind_symmetric", Nat::Symmetric, false, std::nullopt, ""},
        ServicesCase{"tls_only_behind_port_preserving", Nat::PortPreserving, true, std::nullopt, ""},
        ServicesCase{"tls_only_behind_symmetric", Nat::Symmetric, true, std::nullopt, ""},
        ServicesCase{"udp_with_a_stale_nonce", Nat::PortPreserving, false, 1s,
                     "websocket error: TURN CreatePermission failed (error 438)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
