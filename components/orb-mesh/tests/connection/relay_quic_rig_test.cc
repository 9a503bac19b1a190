// QUIC through a real coturn on the test internet: two devices behind symmetric NAT
// routers, each with a relayed endpoint on its own allocation, let each other's relayed
// address in and move a stream across, over UDP and over TLS (coturn's leaf signed by a
// test CA only this test trusts). A direct dial between the routers' mapped addresses
// does not get through.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"
#include "orb/mesh/quic/tls_config.h"
#include "orb/mesh/turn/relay_socket.h"
#include "orb/mesh/connection/turn_server_address.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "orb/log/capture_sink.h"
#include "orb/proto/blake3.h"
#include "quic_fixture.h"
#include "support/namespace_io_thread.h"
#include "support/test_internet.h"
#include "turn/coturn_rig.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::CoturnServer;
using test::Nat;
using test::TestInternet;

// One simulated machine: a LAN, a host on it, and a thread inside that host's network namespace.
// The relay socket and the endpoint do their work on that thread, so the tests create and drop
// them through io and not from the test's own thread.
struct Device {
  std::size_t lan = 0;
  test::InternetHost host;
  std::unique_ptr<test::NamespaceIoThread> io;
  identity::DeviceSigningKey key = quic_test_key();
  std::shared_ptr<RelaySocket> relay;
  std::shared_ptr<QuicEndpoint> endpoint;
};

// SetUp gives both devices a host and a thread but no relay and no endpoint. A test fills those
// in, either through start_relayed or, for the direct dial, with an endpoint alone.
class RelayQuicRig : public ::testing::Test, protected CoturnRig {
 protected:
  void SetUp() override {
    ASSERT_EQ(start_coturn(), "");
    for (auto* device : {&dialer, &listener}) {
      auto lan = internet->add_lan(Nat::Symmetric);
      ASSERT_TRUE(lan) << lan.error();
      auto added = internet->add_device(*lan);
      ASSERT_TRUE(added) << added.error();
      device->lan = *lan;
      device->host = *added;
      auto io = test::NamespaceIoThread::start(added->netns_path());
      ASSERT_TRUE(io) << io.error();
      device->io = std::move(*io);
    }
  }

  void TearDown() override {
    // Each endpoint and relay socket goes on its own thread, before the threads do.
    for (auto* device : {&dialer, &listener}) {
      // gtest runs TearDown even after a fatal failure in SetUp, so a device may have no thread
      // yet; it then has no endpoint or relay either.
      if (!device->io) continue;
      device->io->run(
          [device]() -> asio::awaitable<void> {
            // The task handle is taken before the relay is reset, because the join comes after the
            // pointer is gone. It stays empty for a device that has an endpoint but no relay, as
            // in the direct dial test.
            std::optional<RelaySocketTasks> tasks;
            if (device->relay) tasks = device->relay->tasks();
            device->endpoint.reset();
            device->relay.reset();
            // The socket's tasks end by abort, each at its next turn on this thread, once
            // the endpoint has let its socket go; they end here, before the thread does.
            if (tasks) co_await tasks->join();
          }(),
          20s);
    }
  }

  TurnServerEntry entry(bool tls) const {
    const auto [user_name, credential] = credentials();
    const auto address = tls ? coturn->tls_address_v4() : coturn->udp_address_v4();
    TurnServerEntry entry{address.address().to_string() + ":" + std::to_string(address.port()),
                          user_name, credential, std::nullopt};
    // The certificate is checked against coturn's IPv4 address, not a DNS name. With UDP the name
    // stays unset, and the port differs too, since coturn's UDP and TLS addresses are separate.
    if (tls) entry.tls_name = RelayTlsAddressName{turn_host.ipv4};
    return entry;
  }

  // An allocation on coturn at the address the race picks, and a QUIC endpoint on it at
  // the relay's payload.
  std::string start_relayed(Device& device, bool tls, TurnResolver resolve = nullptr,
                            std::string server = "") {
    // Returns an empty string on success and otherwise the text of the step that failed, so a
    // caller's ASSERT_EQ with "" prints the reason. The relay is stored before the endpoint is
    // made; if a later step fails, TearDown still finds the relay and joins its tasks.
    TurnServerAddressEnvironment environment;
    environment.allocate.extra_roots_pem = {authority.ca_certificate_pem};
    environment.resolve = std::move(resolve);
    auto taken = entry(tls);
    // Only the address is replaced. The credentials stay coturn's own, so a made-up name can be
    // used as long as the resolver passed in leads back to coturn.
    if (!server.empty()) taken.server = server;
    return device.io->run(
        [&]() -> asio::awaitable<std::string> {
          const auto executor = co_await asio::this_coro::executor;
          auto picked = co_await quic_turn_server_address(executor, taken,
                                                          RelayFamily::IPv4, environment);
          if (!picked) co_return picked.error().display();
          device.relay = picked->relay;
          auto config = quic_server_config_build(device.key);
          if (!config) co_return "no server configuration";
          // The endpoint runs on the relay's strand, so its handlers and the relay socket's never
          // overlap. Its transport values come from the relay's payload, which keeps QUIC
          // datagrams within what one relayed packet can carry.
          auto endpoint = QuicEndpoint::create(device.relay->strand(), device.relay->datagram_socket(),
                                               *config, relay_transport_values(device.relay->max_payload()));
          if (!endpoint) co_return endpoint.error().display();
          device.endpoint = *endpoint;
          co_return std::string();
        }(),
        20s);
  }

  // Lets peer send to this device's allocation, since a TURN server drops packets from a peer
  // without a permission. A channel binding installs that permission as well, so either branch is
  // enough to let the peer in. As in start_relayed, an empty string means success.
  std::string let_in(Device& device, const RelayPeer& peer, bool channel) {
    return device.io->run(
        [&]() -> asio::awaitable<std::string> {
          auto shared = device.relay->shared();
          // Not one conditional expression: g++ 12 miscompiles a co_await in either arm.
          if (channel) {
            auto bound = co_await turn_bind_channel_or_permit(shared, peer);
            co_return bound ? std::string() : bound.error().display();
          }
          auto permitted = co_await turn_create_permission(shared, peer);
          co_return permitted ? std::string() : permitted.error().display();
        }(),
        20s);
  }

  Device dialer;
  Device listener;
};

// tls selects the transport between each device and coturn, while channel selects how the peer is
// let in and with it the framing that the counters at the end of the test expect.
struct TransferCase {
  const char* name;
  bool tls;
  bool channel;
  std::size_t bytes;
};

class RelayQuicTransfer : public RelayQuicRig, public ::testing::WithParamInterface<TransferCase> {};

// The listener accepts and reads on its own thread while the test thread blocks on the dialer's
// dial and write. Each side hashes what it handles, and the byte count and the two digests are
// compared once both are done.
TEST_P(RelayQuicTransfer, BothKeysAreProvenAndTheStreamArrivesWhole) {
  ASSERT_EQ(start_relayed(dialer, GetParam().tls), "");
  ASSERT_EQ(start_relayed(listener, GetParam().tls), "");
  EXPECT_EQ(dialer.relay->max_payload(), 1425);
  // Each side has to let in the other's relayed address, so both allocations must exist before
  // either let_in call, and both calls must be done before the dial.
  const auto dialer_relayed = dialer.relay->relayed();
  const auto listener_relayed = listener.relay->relayed();
  ASSERT_EQ(let_in(dialer, listener_relayed, GetParam().channel), "");
  ASSERT_EQ(let_in(listener, dialer_relayed, GetParam().channel), "");

  const std::size_t total = GetParam().bytes;
  // An empty error means the stream was read to its end. The early returns leave the count at zero
  // and the digest all zero, so the error text is what tells such a failure apart.
  struct Received {
    std::size_t bytes = 0;
    proto::Blake3Digest digest{};
    std::string error;
    std::size_t largest_datagram = 0;
  };
  // The lambda is a named local because its coroutine goes on using the captures after spawn has
  // returned; a temporary lambda would be destroyed at the end of that statement.
  auto receive_body = [&]() -> asio::awaitable<Received> {
    Received result;
    auto connection = co_await quic_accept_authenticated(*listener.endpoint);
    if (!connection) co_return Received{0, {}, connection.error().display()};
    // The accept does not name an expected client, so the key it reports is compared here. The
    // dialer does name the listener's key when it dials, and checks the reported one too.
    if (connection->peer_key != quic_public_key(dialer.key)) co_return Received{0, {}, "wrong client key"};
    auto stream = co_await quic_accept_bidi_stream(*connection->connection);
    if (!stream) co_return Received{0, {}, stream.error().display()};
    proto::Blake3Hasher hasher;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      auto read = co_await stream->recv->read(buffer);
      if (!read) {
        result.error = read.error().display();
        break;
      }
      // A read of zero bytes is the end of the stream. A read error also leaves the loop, but
      // keeps the count and digest so far beside the error text.
      if (*read == 0) break;
      hasher.update(std::span<const std::uint8_t>(buffer.data(), *read));
      result.bytes += *read;
    }
    result.digest = hasher.finalize();
    result.largest_datagram = connection->connection->largest_received_datagram();
    co_return result;
  };
  // Spawned before the dial, because the run below blocks this thread until the dialer has
  // finished.
  auto received = listener.io->spawn(receive_body());
  proto::Blake3Hasher sent_hash;
  const std::string sent = dialer.io->run(
      [&]() -> asio::awaitable<std::string> {
        auto dialed = co_await quic_dial_peer(*dialer.endpoint, listener_relayed, dialer.key,
                                              quic_public_key(listener.key));
        if (!dialed) co_return dialed.error().display();
        if (dialed->peer_key != quic_public_key(listener.key)) co_return "wrong server key";
        auto stream = co_await dialed->connection->open_bidi_stream();
        if (!stream) co_return stream.error().display();
        // The hash grows piece by piece on the dialer's thread. It is finalized on the test thread
        // only after run has returned, so the two threads do not use it at the same time.
        co_return co_await quic_write_byte_stream(
            *stream->send, total, [&](std::span<const std::uint8_t> piece) { sent_hash.update(piece); });
      }(),
      // Through a relay on a loaded machine; the guard only stops a hang.
      280s);
  EXPECT_EQ(sent, "sent");
  ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
  const auto result = received.get();
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.bytes, total);
  EXPECT_EQ(result.digest, sent_hash.finalize());
  // The relay's payload from the start, never more.
  EXPECT_EQ(result.largest_datagram, 1425U);

  const auto& shared = *dialer.relay->shared();
  if (GetParam().channel) {
    // Some data may leave as Send indications, but ChannelData must outnumber them more than ten
    // to one: 100 indications need at least 1001 ChannelData messages. The strict comparison also
    // fails when nothing was counted, as 0 is not greater than 0. At 1425 bytes each, 64 MiB takes
    // over 47,000 datagrams, so there is plenty to count.
    EXPECT_GT(shared.sent_channel_data.load(), 10 * shared.sent_send_indications.load())
        << coturn->log_text();
  } else {
    // With a permission alone there is no channel number to send on, so the dialer's data must all
    // go out as Send indications.
    EXPECT_EQ(shared.sent_channel_data.load(), 0U);
    EXPECT_GT(shared.sent_send_indications.load(), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayQuicTransfer,
    ::testing::Values(TransferCase{"udp_channels", false, true, std::size_t{64} << 20},
                      TransferCase{"tls_channels", true, true, std::size_t{64} << 20},
                      TransferCase{"udp_permissions_only", false, false, std::size_t{4} << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayQuicRig, ADeadIpv6AddressLosesTheRaceToCoturnsIpv4) {
  log::ScopedCapture capture;
  const auto coturn_v4 = coturn->udp_address_v4();
  // Stands in for DNS and ignores its arguments. It returns coturn's working address and one that
  // leads nowhere, which is why the log line must say that 2 were offered.
  const TurnResolver resolve = [coturn_v4](std::string, std::string)
      -> asio::awaitable<tl::expected<std::vector<stun::SocketAddress>, std::string>> {
    co_return std::vector<stun::SocketAddress>{
        coturn_v4, stun::SocketAddress(asio::ip::make_address("fd19::dead"), 3478)};
  };
  ASSERT_EQ(start_relayed(dialer, false, resolve, "turn.test:3478"), "");
  const auto chosen = capture.find("chose the address to reach the TURN server at");
  ASSERT_EQ(chosen.size(), 1U);
  EXPECT_EQ(chosen[0].field("server"), relay_peer_text(coturn_v4));
  EXPECT_EQ(chosen[0].field("offered"), "2");
  EXPECT_EQ(chosen[0].field("relayed_family"), "IPv4");
  // The log line shows only the choice; this shows that the allocation was really made at the
  // chosen address.
  EXPECT_EQ(dialer.relay->server(), coturn_v4);
}

TEST_F(RelayQuicRig, ADirectDialBetweenTheRoutersMappedAddressesFails) {
  QuicTransportValues values;
  // A short idle timeout lets the hopeless dial give up well inside the 60 s guard of run.
  values.idle_timeout = 3s;
  // The listener's QUIC endpoint, and the address its router maps that socket to
  // towards coturn.
  const auto mapped = listener.io->run(
      [&]() -> asio::awaitable<std::string> {
        auto socket = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                               udp::endpoint(asio::ip::make_address(listener.host.ipv4), 0));
        if (!socket) co_return "bind failed";
        rt::SteadyClock clock;
        // The query goes out from the very socket the endpoint then takes over, so the mapping
        // belongs to the listener's QUIC port. A symmetric NAT makes that mapping for coturn as
        // the destination only, so packets from the dialer's router do not match it.
        auto seen = co_await stun_binding_query(**socket, clock, coturn->udp_address_v4());
        if (!seen) co_return seen.error().display();
        auto config = quic_server_config_build(listener.key);
        if (!config) co_return "no server configuration";
        auto endpoint = QuicEndpoint::create(co_await asio::this_coro::executor, std::move(*socket),
                                             *config, values);
        if (!endpoint) co_return endpoint.error().display();
        listener.endpoint = *endpoint;
        co_return seen->address().to_string() + " " + std::to_string(seen->port());
      }(),
      20s);
  const auto space = mapped.find(' ');
  ASSERT_NE(space, std::string::npos) << mapped;
  const udp::endpoint target(asio::ip::make_address(mapped.substr(0, space)),
                             static_cast<std::uint16_t>(std::stoi(mapped.substr(space + 1))));
  // Shows that the dial aims at the router's outer address and not at the listener's LAN address,
  // which would fail for another reason.
  EXPECT_EQ(target.address(), asio::ip::make_address(internet->router(listener.lan).ipv4));
  const std::string dialed = dialer.io->run(
      [&]() -> asio::awaitable<std::string> {
        auto socket = udp_datagram_socket_bind(co_await asio::this_coro::executor,
                                               udp::endpoint(asio::ip::make_address(dialer.host.ipv4), 0));
        if (!socket) co_return "bind failed";
        auto endpoint = QuicEndpoint::create(co_await asio::this_coro::executor, std::move(*socket),
                                             nullptr, values);
        if (!endpoint) co_return endpoint.error().display();
        dialer.endpoint = *endpoint;
        auto connection = co_await quic_dial_peer(**endpoint, target, dialer.key,
                                                  quic_public_key(listener.key));
        // Only a dial that was really tried gives "failed". A bind or endpoint error returns its
        // own text, so a broken setup does not pass for the expected result.
        co_return connection ? std::string("connected") : std::string("failed");
      }(),
      60s);
  EXPECT_EQ(dialed, "failed");
}

}  // namespace
}  // namespace orb::mesh::testing
