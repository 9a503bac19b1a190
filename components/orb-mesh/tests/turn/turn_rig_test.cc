// The rig the TURN client is tested on: devices behind NAT routers of the test internet
// asking a real coturn, with requests built by the codec.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <optional>

#include "orb/mesh/turn/turn_allocate.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "orb/rt/clock.h"
#include "orb/stun/stun_message.h"
#include "orb/stun/turn_messages.h"
#include "support/coturn_server.h"
#include "support/namespace_io_thread.h"
#include "support/scripted_turn_server.h"
#include "support/signaling_test_server.h"
#include "support/stun_probe.h"
#include "support/test_internet.h"

namespace orb::mesh {
namespace {

using namespace std::chrono_literals;
using test::CoturnServer;
using test::Nat;
using test::StunProbeSocket;
using test::TestInternet;

// Also takes IPv6 text, since make_address parses either family; the wan device test passes it
// both. Text that is not an address makes it throw. With port 0 the system picks a port when the
// socket is bound.
stun::SocketAddress v4(const std::string& address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

// One LAN with one device, behind a router of the given kind, and two coturn servers.
struct NatRig {
  // Declared ahead of the servers so that it is destroyed after them: members go in reverse order,
  // and both coturn servers run on hosts of this internet.
  TestInternet internet;
  std::size_t lan = 0;
  test::InternetHost device;
  // Optional because the rig is made before its servers start. build either fills both or throws,
  // so tests dereference them without a check.
  std::optional<CoturnServer> first;
  std::optional<CoturnServer> second;

  // Reports failures by throwing, because gtest's fatal assertions return from the function and so
  // need a void one; gtest turns the exception into a failure of the calling test. Each step needs
  // the one before it: a host before its server, the LAN before the device that joins it.
  static NatRig build(Nat nat) {
    auto internet = TestInternet::create();
    if (!internet) throw std::runtime_error(internet.error());
    NatRig rig{std::move(*internet), 0, {}, {}, {}};
    // The pointers name members of the local rig and are not kept beyond the loop, so none
    // outlives the return. Comparing with &rig.first gives the two hosts different names.
    for (auto* server : {&rig.first, &rig.second}) {
      auto host = rig.internet.add_server(server == &rig.first ? "turn1" : "turn2");
      if (!host) throw std::runtime_error(host.error());
      auto started = CoturnServer::start({*host, "rig-secret"});
      if (!started) throw std::runtime_error(started.error());
      server->emplace(std::move(*started));
    }
    auto lan = rig.internet.add_lan(nat);
    if (!lan) throw std::runtime_error(lan.error());
    rig.lan = *lan;
    auto device = rig.internet.add_device(rig.lan);
    if (!device) throw std::runtime_error(device.error());
    rig.device = *device;
    return rig;
  }

  // Binds in the device's own network namespace at its LAN address, so the traffic has to pass the
  // router. Each call opens another socket with its own port, so a test that compares what two
  // servers see must ask both from one socket.
  StunProbeSocket socket() const {
    auto opened = StunProbeSocket::open(device.netns_path(), v4(device.ipv4, 0));
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }
};

// Also the parameter of TurnRigTwoResponders, whose rows leave switched_to empty.
struct MappingCase {
  const char* name;
  Nat built_with;
  // Empty keeps the kind the LAN was built with; otherwise the kind the router is changed to
  // before the test sends anything.
  std::optional<Nat> switched_to;
  // True expects both servers to see the socket's own local port. False expects two ports that
  // differ from each other, and asks nothing about how they relate to the local one.
  bool same_port_to_both;
};

class TurnRigMapping : public ::testing::TestWithParam<MappingCase> {};

// Asks both servers from one socket and compares the two answers. One answer alone could not show
// the NAT kind: it takes two destinations to see whether the mapping depends on the destination.
TEST_P(TurnRigMapping, ServersSeeTheRoutersAddressAndThePortItsNatKindGives) {
  NatRig rig = NatRig::build(GetParam().built_with);
  // The switch happens before the socket exists, so no mapping made under the old kind can be
  // reused and both answers show the new kind.
  if (GetParam().switched_to) {
    ASSERT_TRUE(rig.internet.set_nat(rig.lan, *GetParam().switched_to));
  }
  const StunProbeSocket socket = rig.socket();
  const auto seen_first = socket.binding(rig.first->udp_address_v4());
  ASSERT_TRUE(seen_first.has_value()) << seen_first.error();
  const auto seen_second = socket.binding(rig.second->udp_address_v4());
  ASSERT_TRUE(seen_second.has_value()) << seen_second.error();

  // The address check is the same for each row, as both kinds rewrite the source to the router's
  // address; only the ports tell them apart.
  const auto router = boost::asio::ip::make_address(rig.internet.router(rig.lan).ipv4);
  EXPECT_EQ(seen_first->address(), router);
  EXPECT_EQ(seen_second->address(), router);
  if (GetParam().same_port_to_both) {
    EXPECT_EQ(seen_first->port(), socket.local_port());
    EXPECT_EQ(seen_second->port(), socket.local_port());
  } else {
    // A symmetric NAT makes a separate mapping for each destination, so one local port shows up as
    // two. With local port 40000, a port-preserving router would show 40000 to both servers
    // instead.
    EXPECT_NE(seen_first->port(), seen_second->port());
  }
}

// The switched rows expect just what the rows built with their final kind expect, so nothing of
// the first kind may remain. The row names become part of the test names, where gtest accepts
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnRigMapping,
    ::testing::Values(
        MappingCase{"port_preserving", Nat::PortPreserving, std::nullopt, true},
        MappingCase{"symmetric", Nat::Symmetric, std::nullopt, false},
        MappingCase{"switched_to_symmetric", Nat::PortPreserving, Nat::Symmetric, false},
        MappingCase{"switched_to_port_preserving", Nat::Symmetric, Nat::PortPreserving, true}),
    [](const auto& info) { return std::string(info.param.name); });

// No router stands between this device and the server, so nothing rewrites the source. The whole
// endpoint, address and port, must come back as the socket has it, over IPv4 and then over IPv6.
TEST(TurnRig, WanDeviceIsSeenAtItsOwnAddressesInBothFamilies) {
  auto internet = TestInternet::create();
  ASSERT_TRUE(internet) << internet.error();
  auto host = internet->add_server("turn");
  ASSERT_TRUE(host) << host.error();
  auto server = CoturnServer::start({*host, "rig-secret"});
  ASSERT_TRUE(server) << server.error();
  auto device = internet->add_wan_device();
  ASSERT_TRUE(device) << device.error();
  for (const auto& [local, target] : {std::pair{device->ipv4, server->udp_address_v4()},
                                      std::pair{device->ipv6, server->udp_address_v6()}}) {
    auto socket = StunProbeSocket::open(device->netns_path(), v4(local, 0));
    ASSERT_TRUE(socket) << socket.error();
    const auto seen = socket->binding(target);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, v4(local, socket->local_port()));
  }
}

// coturn checks what the codec computes: the long-term key from the REST credentials,
// MESSAGE-INTEGRITY over the right header and FINGERPRINT.
enum class Corruption { None, WrongPassword, IntegrityByte, FingerprintByte };

// Writes a FINGERPRINT that is right again for the bytes before it, so that only the
// integrity is wrong.
void refinish_fingerprint(std::vector<std::uint8_t>& bytes) {
  // FINGERPRINT closes the message with four bytes of type and length and four of value, and its
  // CRC covers what stands before the attribute, hence size() - 8. The bytes must therefore
  // already end in a FINGERPRINT. The inner crc32 call on Z_NULL yields zlib's starting value.
  const auto crc = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size() - 8)));
  const std::uint32_t value = crc ^ stun::kFingerprintXor;
  // Writes in network byte order: i = 0 shifts by 24 and i = 3 by 0, so a value of 0x11223344
  // leaves 11 22 33 44 at the end of the message.
  for (int i = 0; i < 4; ++i)
    bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

struct AllocateCase {
  const char* name;
  Corruption corruption;
  // The answer's type, or nothing when the server drops the request.
  std::optional<std::uint16_t> answer_type;
  // Compared as a whole optional, so nullopt demands an answer that carries no error code.
  std::optional<std::uint16_t> error_code;
};

class TurnRigAllocate : public ::testing::TestWithParam<AllocateCase> {};

// Runs the two-step Allocate by hand: a bare request earns a 401 with realm and nonce, from which
// the second, authenticated request is built. The row's corruption is applied only to the second,
// so the challenge step must succeed in each row.
TEST_P(TurnRigAllocate, CoturnChecksKeyIntegrityAndFingerprintOfCodecBuiltRequests) {
  auto internet = TestInternet::create();
  ASSERT_TRUE(internet) << internet.error();
  auto host = internet->add_server("turn");
  ASSERT_TRUE(host) << host.error();
  auto server = CoturnServer::start({*host, "rig-secret"});
  ASSERT_TRUE(server) << server.error();
  auto lan = internet->add_lan(Nat::PortPreserving);
  ASSERT_TRUE(lan) << lan.error();
  auto device = internet->add_device(*lan);
  ASSERT_TRUE(device) << device.error();
  auto socket = StunProbeSocket::open(device->netns_path(), v4(device->ipv4, 0));
  ASSERT_TRUE(socket) << socket.error();

  // Carries no credentials on purpose. The long-term key depends on the realm and the server
  // demands its own nonce, so neither can be supplied before the 401 has arrived.
  auto first = stun::stun_add_requested_transport(stun::stun_message_new(stun::kAllocateRequest),
                                                  stun::kProtocolUdp);
  first = stun::stun_add_requested_family(std::move(first), stun::AddressFamily::IPv4);
  const auto first_bytes = stun::stun_message_finish(std::move(first));
  const auto challenge = socket->exchange(first_bytes, server->udp_address_v4());
  ASSERT_TRUE(challenge) << challenge.error();
  ASSERT_EQ(challenge->error_code, 401);
  ASSERT_TRUE(challenge->realm && challenge->nonce);
  EXPECT_EQ(*challenge->realm, "veltrino.test");

  // The name starts with its expiry in Unix seconds, one hour ahead: at 1700000000 it is
  // "1700003600:device". The password is computed from the shared secret and this name, so
  // changing the name afterwards would make the password wrong.
  const std::string user_name = std::to_string(std::time(nullptr) + 3600) + ":device";
  const std::string password = GetParam().corruption == Corruption::WrongPassword
                                   ? std::string("not-the-credential")
                                   : CoturnServer::rest_password("rig-secret", user_name);
  // Mixes user name, realm and password into one key. In the wrong_password row only the password
  // differs, so the request is well formed and fails on its integrity alone.
  const auto key = stun::turn_long_term_key(user_name, *challenge->realm, password);
  auto second = stun::stun_add_requested_transport(stun::stun_message_new(stun::kAllocateRequest),
                                                   stun::kProtocolUdp);
  second = stun::stun_add_requested_family(std::move(second), stun::AddressFamily::IPv4);
  second = stun::stun_add_lifetime(std::move(second), 600);
  // Added after the other attributes, because in STUN the MESSAGE-INTEGRITY covers only what
  // precedes it, and a receiver ignores later attributes other than FINGERPRINT.
  second = stun::stun_add_long_term_auth(std::move(second), user_name, *challenge->realm,
                                         *challenge->nonce, key);
  auto bytes = stun::stun_message_finish(std::move(second));
  if (GetParam().corruption == Corruption::IntegrityByte) {
    // The message ends in a 24-byte MESSAGE-INTEGRITY and an 8-byte FINGERPRINT. The 20-byte HMAC
    // thus lies from size() - 28 to size() - 9, and size() - 12 is its 17th byte. The fingerprint
    // has to be recomputed after the flip, or the server would drop the request before looking at
    // the integrity.
    bytes[bytes.size() - 12] ^= 0x01;
    refinish_fingerprint(bytes);
  }
  // The last byte belongs to the CRC value. It is left wrong here, while the integrity before it
  // stays right.
  if (GetParam().corruption == Corruption::FingerprintByte) bytes.back() ^= 0x01;

  const auto answer = socket->exchange(bytes, server->udp_address_v4(), 2s);
  // Silence is the expected result for this row, so a missing answer passes. The streamed text
  // reads the answer only when the expectation fails, which is when there is one.
  if (!GetParam().answer_type) {
    EXPECT_FALSE(answer.has_value()) << "answered with type " << answer->message_type;
    return;
  }
  ASSERT_TRUE(answer) << answer.error() << "\n" << server->log_text();
  EXPECT_EQ(answer->message_type, *GetParam().answer_type);
  EXPECT_EQ(answer->error_code, GetParam().error_code);
  // The two addresses have different owners: the relayed one is on coturn's host, while the mapped
  // one is the router's, as the device's LAN address never reaches the server.
  if (answer->message_type == stun::kAllocateSuccess) {
    ASSERT_TRUE(answer->xor_relayed_address.has_value());
    EXPECT_EQ(answer->xor_relayed_address->address(), boost::asio::ip::make_address(host->ipv4));
    EXPECT_EQ(answer->mapped_address->address(),
              boost::asio::ip::make_address(internet->router(*lan).ipv4));
    EXPECT_TRUE(answer->lifetime.has_value());
  }
}

// 0x0113 is the Allocate error response. A wrong password and a damaged HMAC give the same 401,
// since the server sees only that its own HMAC does not match. A damaged fingerprint gives no
// answer at all.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnRigAllocate,
    ::testing::Values(
        AllocateCase{"right_key", Corruption::None, stun::kAllocateSuccess, std::nullopt},
        AllocateCase{"wrong_password", Corruption::WrongPassword, 0x0113, 401},
        AllocateCase{"integrity_byte", Corruption::IntegrityByte, 0x0113, 401},
        AllocateCase{"fingerprint_byte", Corruption::FingerprintByte, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's own transactions on a real UDP socket behind a NAT: the Binding query sees
// the router, and after an Allocate a CreatePermission for a wan peer is granted, or, once
// coturn's nonce has gone stale, refused with 438 and not sent again.
struct ServiceCase {
  const char* name;
  // Serves twice: coturn gets it as its nonce option, and the test waits that long plus a second.
  // Empty leaves the option unset and skips the wait.
  std::optional<std::chrono::seconds> stale_nonce;
  // The exact error text of the CreatePermission step, or empty when it must be granted. A failure
  // in an earlier step yields another text and so fails either row.
  std::string permission_failure;
};

class TurnRigService : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(TurnRigService, TransactionsOnAUdpSocketReachCoturnThroughTheNat) {
  auto internet = TestInternet::create();
  ASSERT_TRUE(internet) << internet.error();
  auto host = internet->add_server("turn");
  ASSERT_TRUE(host) << host.error();
  test::CoturnOptions options{*host, "rig-secret"};
  options.stale_nonce = GetParam().stale_nonce;
  auto server = CoturnServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto lan = internet->add_lan(Nat::PortPreserving);
  ASSERT_TRUE(lan) << lan.error();
  auto device = internet->add_device(*lan);
  ASSERT_TRUE(device) << device.error();
  auto io = test::NamespaceIoThread::start(device->netns_path());
  ASSERT_TRUE(io) << io.error();
  const auto turn = server->udp_address_v4();
  const auto router = boost::asio::ip::make_address(internet->router(*lan).ipv4);

  // The coroutine reports by string, empty for success, because gtest's fatal assertions use a
  // plain return, which a coroutine may not contain. Its captures are references held by a
  // temporary closure, which lasts until this full statement ends.
  const std::string failure = (*io)->run(
      [&]() -> boost::asio::awaitable<std::string> {
        rt::SteadyClock clock;
        auto bound =
            udp_datagram_socket_bind(co_await boost::asio::this_coro::executor, v4("0.0.0.0", 0));
        if (!bound) co_return "bind: " + bound.error().message();
        std::shared_ptr<DatagramSocket> socket = std::move(*bound);
        auto mapped = co_await stun_binding_query(*socket, clock, turn);
        if (!mapped) co_return "binding: " + mapped.error().display();
        if (mapped->address() != router) co_return "binding saw " + mapped->address().to_string();

        // Shares the socket that made the Binding query. TURN ties an allocation to the client's
        // address and port, so the Allocates and the later CreatePermission must leave from this
        // same socket.
        const TurnUdpClient client{turn, socket};
        auto first = stun::stun_add_requested_transport(
            stun::stun_message_new(stun::kAllocateRequest), stun::kProtocolUdp);
        auto first_bytes = stun::stun_message_finish(std::move(first));
        auto challenge_bytes = co_await turn_client_request(client, clock, std::move(first_bytes));
        if (!challenge_bytes) co_return "allocate: " + challenge_bytes.error().display();
        // The 401 is an ordinary answer for turn_client_request, not a failure, so its bytes are
        // parsed here for the realm and nonce.
        const auto challenge = stun::stun_message_parse(*challenge_bytes);
        if (!challenge || !challenge->realm || !challenge->nonce)
          co_return std::string("no 401 challenge");

        const std::string user_name = std::to_string(std::time(nullptr) + 3600) + ":device";
        // Keeps the name, realm, nonce, key and server address together, since CreatePermission
        // has to sign with what the Allocate used. The nonce is not renewed after this point,
        // which the stale_nonce row depends on.
        stun::TurnAllocationAuth auth{
            user_name, *challenge->realm, *challenge->nonce,
            stun::turn_long_term_key(user_name, *challenge->realm,
                                     CoturnServer::rest_password("rig-secret", user_name)),
            turn};
        auto second = stun::stun_add_requested_transport(
            stun::stun_message_new(stun::kAllocateRequest), stun::kProtocolUdp);
        second = stun::stun_add_lifetime(std::move(second), 600);
        second = stun::stun_add_long_term_auth(std::move(second), auth.user_name, auth.realm,
                                               auth.nonce, auth.key);
        auto second_bytes = stun::stun_message_finish(std::move(second));
        auto allocated_bytes = co_await turn_client_request(client, clock, std::move(second_bytes));
        if (!allocated_bytes) co_return "allocate: " + allocated_bytes.error().display();
        const auto allocated = stun::stun_message_parse(*allocated_bytes);
        if (!allocated || allocated->message_type != stun::kAllocateSuccess) {
          co_return std::string("the authenticated Allocate was not granted");
        }
        // For the 1s row this sleeps two seconds of real time. The nonce was issued before the
        // Allocate, so it is at least two seconds old when CreatePermission uses it, and the wait
        // still fits in the 10s given to run.
        if (GetParam().stale_nonce) co_await clock.sleep_for(*GetParam().stale_nonce + 1s);
        const auto peer = v4("198.19.0.101", 5000);
        auto permitted = co_await turn_client_create_permission(auth, *socket, clock, peer);
        if (!permitted) co_return permitted.error().display();
        co_return std::string();
      }(),
      10s);
  EXPECT_EQ(failure, GetParam().permission_failure) << server->log_text();
}

// The fresh row leaves the server's default in place. The stale row expects 438 to come back as
// the error itself: a retry with a new nonce would yield an empty string and fail the comparison.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnRigService,
    ::testing::Values(ServiceCase{"fresh_nonce", std::nullopt, ""},
                      ServiceCase{"stale_nonce", 1s,
                                  "websocket error: TURN CreatePermission failed (error 438)"}),
    [](const auto& info) { return std::string(info.param.name); });

// coturn and the scripted responder on two servers of the wan both see one socket behind
// the router at the router's address; with the port the socket has behind a
// port-preserving router, and with two ports behind a symmetric one.
class TurnRigTwoResponders : public ::testing::TestWithParam<MappingCase> {};

// Repeats the mapping check with a scripted server as the second responder, so the scripted
// Binding answer is measured against coturn's. One socket asks both, as the comparison needs a
// single local port.
TEST_P(TurnRigTwoResponders, CoturnAndTheScriptedResponderSeeTheSameMapping) {
  auto internet = TestInternet::create();
  ASSERT_TRUE(internet) << internet.error();
  auto turn_host = internet->add_server("turn");
  ASSERT_TRUE(turn_host) << turn_host.error();
  auto coturn = CoturnServer::start({*turn_host, "rig-secret"});
  ASSERT_TRUE(coturn) << coturn.error();
  auto scripted_host = internet->add_server("scripted");
  ASSERT_TRUE(scripted_host) << scripted_host.error();
  // Runs in the scripted host's own namespace at that host's address, with one scripted Binding
  // answer, which is what the single query below needs.
  auto scripted = test::ScriptedTurnServer::start(
      {v4(scripted_host->ipv4, 3478), scripted_host->netns_path(), std::nullopt,
       {test::scripted_binding_answer()}});
  ASSERT_TRUE(scripted) << scripted.error();
  auto lan = internet->add_lan(GetParam().built_with);
  ASSERT_TRUE(lan) << lan.error();
  auto device = internet->add_device(*lan);
  ASSERT_TRUE(device) << device.error();
  auto socket = StunProbeSocket::open(device->netns_path(), v4(device->ipv4, 0));
  ASSERT_TRUE(socket) << socket.error();

  const auto seen_by_coturn = socket->binding(coturn->udp_address_v4());
  ASSERT_TRUE(seen_by_coturn) << seen_by_coturn.error();
  const auto seen_by_scripted = socket->binding((*scripted)->address());
  ASSERT_TRUE(seen_by_scripted) << seen_by_scripted.error();
  const auto router = boost::asio::ip::make_address(internet->router(*lan).ipv4);
  EXPECT_EQ(seen_by_coturn->address(), router);
  EXPECT_EQ(seen_by_scripted->address(), router);
  // The port-preserving row ties both answers to the real local port, so two responders that
  // agreed on a wrong port would still fail.
  if (GetParam().same_port_to_both) {
    EXPECT_EQ(seen_by_coturn->port(), socket->local_port());
    EXPECT_EQ(seen_by_scripted->port(), socket->local_port());
  } else {
    EXPECT_NE(seen_by_coturn->port(), seen_by_scripted->port());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurnRigTwoResponders,
    ::testing::Values(MappingCase{"port_preserving", Nat::PortPreserving, std::nullopt, true},
                      MappingCase{"symmetric", Nat::Symmetric, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's allocation from behind each kind of NAT, over UDP and over TLS (coturn's
// leaf signed by a test CA that only this test trusts), for both relayed families: the
// lifetime is coturn's cap, and over UDP a CreatePermission on the allocation is granted.
struct AllocationCase {
  const char* name;
  // The NAT in front of the device, between it and the server. The connection to coturn is made
  // over IPv4 in each row, including those that ask for an IPv6 relayed address.
  Nat nat;
  bool tls;
  RelayFamily family;
  // Only the last row turns this off, and there the allocation has to fail in the TLS handshake.
  bool trust_test_ca = true;
};

class TurnRigAllocation : public ::testing::TestWithParam<AllocationCase> {};

// Leaves the whole exchange to turn_allocation_take, then checks the lifetime, the relayed address
// and the realm in turn. The first mismatch ends the coroutine with a text that names it.
TEST_P(TurnRigAllocation, TakesAnAllocationFromCoturnThroughTheNat) {
  auto internet = TestInternet::create();
  ASSERT_TRUE(internet) << internet.error();
  auto host = internet->add_server("turn");
  ASSERT_TRUE(host) << host.error();
  // The certificate is issued for the host's two addresses, because the TLS rows connect to the
  // IPv4 address and give that address as the name to verify.
  const auto authority = test::make_test_certificate_authority({host->ipv4, host->ipv6});
  test::CoturnOptions options{*host, "rig-secret"};
  options.max_allocate_lifetime = 300s;
  options.tls = test::TlsIdentityPem{authority.server_certificate_pem, authority.server_key_pem};
  auto server = CoturnServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto lan = internet->add_lan(GetParam().nat);
  ASSERT_TRUE(lan) << lan.error();
  auto device = internet->add_device(*lan);
  ASSERT_TRUE(device) << device.error();
  auto io = test::NamespaceIoThread::start(device->netns_path());
  ASSERT_TRUE(io) << io.error();

  TurnAllocateEnvironment environment;
  // Without this root the client has no way to verify coturn's certificate, whose CA was made for
  // this test.
  if (GetParam().trust_test_ca) environment.extra_roots_pem = {authority.ca_certificate_pem};
  const std::string user_name = std::to_string(std::time(nullptr) + 3600) + ":device";
  // The address and the TLS name have to change together: the TLS rows pass tls_address_v4 with
  // the host's address as name, the UDP rows udp_address_v4 with no name.
  TurnAllocateRequest request{240s,
                              GetParam().tls ? server->tls_address_v4() : server->udp_address_v4(),
                              GetParam().tls ? std::optional<std::string>(host->ipv4) : std::nullopt,
                              user_name,
                              CoturnServer::rest_password("rig-secret", user_name),
                              GetParam().family};
  const std::string failure = (*io)->run(
      [&]() -> boost::asio::awaitable<std::string> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto allocated =
            co_await turn_allocation_take(executor, environment, request);
        if (!allocated) co_return allocated.error().display();
        // 300 is the cap set through max_allocate_lifetime, not the 240s the request begins with.
        if (allocated->lifetime != 300) co_return "lifetime " + std::to_string(allocated->lifetime);
        const auto expected_host = GetParam().family == RelayFamily::IPv6 ? host->ipv6 : host->ipv4;
        if (allocated->relayed.address() != boost::asio::ip::make_address(expected_host)) {
          co_return "relayed at " + allocated->relayed.address().to_string();
        }
        if (allocated->auth.realm != "veltrino.test") co_return "realm " + allocated->auth.realm;
        // The carrier holds a datagram socket only for UDP. For a TLS carrier get_if returns null,
        // so those rows end after the checks above.
        if (auto* socket = std::get_if<std::shared_ptr<DatagramSocket>>(&allocated->carrier)) {
          rt::SteadyClock clock;
          // The peer has to be of the same family as the relayed address, as TURN refuses a
          // permission for a peer of the other family.
          const auto peer = GetParam().family == RelayFamily::IPv6
                                ? stun::SocketAddress(boost::asio::ip::make_address("fd19::101"), 5000)
                                : v4("198.19.0.101", 5000);
          auto permitted =
              co_await turn_client_create_permission(allocated->auth, **socket, clock, peer);
          if (!permitted) co_return permitted.error().display();
        }
        co_return std::string();
      }(),
      20s);
  if (GetParam().trust_test_ca) {
    EXPECT_EQ(failure, "") << server->log_text();
  } else {
    // Only the start of the message is fixed; the reason after it is not compared. An allocation
    // that succeeded by mistake leaves an empty string, whose substr is also empty and differs
    // from the prefix.
    const auto prefix = "the relay at " + host->ipv4 + ":5349 did not complete a TLS handshake: ";
    EXPECT_EQ(failure.substr(0, prefix.size()), prefix) << failure;
  }
}

// Over UDP both NAT kinds are crossed with both relayed families. TLS takes one row for each
// family, each behind a different NAT, plus the row without the CA.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnRigAllocation,
    ::testing::Values(
        AllocationCase{"udp_v4_port_preserving", Nat::PortPreserving, false, RelayFamily::IPv4},
        AllocationCase{"udp_v6_port_preserving", Nat::PortPreserving, false, RelayFamily::IPv6},
        AllocationCase{"udp_v4_symmetric", Nat::Symmetric, false, RelayFamily::IPv4},
        AllocationCase{"udp_v6_symmetric", Nat::Symmetric, false, RelayFamily::IPv6},
        AllocationCase{"tls_v4_port_preserving", Nat::PortPreserving, true, RelayFamily::IPv4},
        AllocationCase{"tls_v6_symmetric", Nat::Symmetric, true, RelayFamily::IPv6},
        AllocationCase{"tls_without_the_test_ca", Nat::PortPreserving, true, RelayFamily::IPv4,
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
