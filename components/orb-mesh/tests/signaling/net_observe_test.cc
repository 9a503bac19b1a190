// The network-observation probe against the HTTP test server's "/net/observe" route,
// which checks each signature against the device's key and the challenges it handed out.
// The server listens on loopback in both families on one ephemeral port; the probe's
// resolver names those two addresses for a host of the test's own.
#include "orb/mesh/signaling/net_observe.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "discovery_fixture.h"
#include "orb/log/capture_sink.h"
#include "support/namespace_io_thread.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"
#include "support/test_lan.h"

namespace orb::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::make_address;

// The default port serves the tests that only compare addresses, and those whose endpoints pass
// through resolving_to, which replaces it. A text that is no IP address makes make_address throw.
http::Endpoint endpoint(std::string_view address, std::uint16_t port = 443) {
  return {make_address(std::string(address)), port};
}

// Answers any host name with the same addresses, in the given order, so a test decides what the
// probe sees without real DNS.
http::Resolver resolving_to(std::vector<http::Endpoint> endpoints) {
  return [endpoints](const std::string&, std::uint16_t port) {
    // A copy for each call, because the captured list is const inside the lambda and the ports are
    // about to be changed.
    auto found = endpoints;
    // The requested port is put into each endpoint, as a real lookup would do. That is how the
    // ephemeral port in the origin reaches the connection.
    for (auto& one : found) one.port(port);
    return tl::expected<std::vector<http::Endpoint>, std::string>(found);
  };
}

std::vector<std::pair<std::string, std::string>> fields_of(const log::CapturedEvent& event) {
  return event.fields;
}

// At most one pair per family, IPv4 first whatever the resolver's order. Within a family the first
// address wins, so {v4a, v4b, v6b, v6a} picks v4a and v6b. Challenges go to the chosen addresses
// in turn, and the shorter list ends it: with only IPv6 addresses, v6a takes the first challenge
// and the second is left over.
TEST(NetObservePairs, FirstAddressOfEachFamilyWithTheChallengesInOrder) {
  const Bytes one{1}, two{2}, three{3};
  const auto v4a = endpoint("198.18.0.11"), v4b = endpoint("198.18.0.12");
  const auto v6a = endpoint("fd00::11"), v6b = endpoint("fd00::12");
  const struct {
    std::vector<http::Endpoint> resolved;
    std::vector<Bytes> challenges;
    std::vector<NetObservePair> pairs;
  } cases[] = {
      {{v6a, v4a}, {one, two}, {{v4a, one}, {v6a, two}}},
      {{v4a, v6a}, {one, two, three}, {{v4a, one}, {v6a, two}}},
      {{v4a, v6a}, {one}, {{v4a, one}}},
      {{v6a, v6b}, {one, two}, {{v6a, one}}},
      {{v4a, v4b, v6b, v6a}, {one, two}, {{v4a, one}, {v6b, two}}},
      {{}, {one, two}, {}},
      {{v4a, v6a}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(net_observe_pairs(c.resolved, c.challenges), c.pairs);
}

TEST(NetObserveHeader, NamesTheDeviceAndSignsTheLabelAndTheChallenge) {
  const auto identity = testing::test_identity(7, "probe");
  const auto value = net_observe_header_value(identity, Bytes{});
  EXPECT_EQ(value.substr(0, 37), proto::uuid_to_string(identity.id) + ":");
  // 36 characters of id and a colon, then 88 characters of base64 for a 64-byte signature. An
  // empty challenge still gives a full signature, since the label is signed in any case.
  EXPECT_EQ(value.size(), 37u + 88u);
  // Ed25519 signatures are deterministic, so two different values mean two different signed
  // messages. One zero byte must not count as no challenge.
  EXPECT_NE(value, net_observe_header_value(identity, Bytes{0}));
}

class NetObserveTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can use `io` and
  // `server` without checking them.
  void SetUp() override {
    auto io_thread = test::NamespaceIoThread::start(test::kOwnNetworkNamespace);
    ASSERT_TRUE(io_thread) << io_thread.error();
    io = std::move(*io_thread);
    auto started = test::TestHttpServer::start(
        {"127.0.0.1", "::1"}, test::http_routes({{"/net/observe", test::net_observe_route(state)}}));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The server is already running and its route shares this state, so the state is changed under
    // the mutex. The key and the challenges have to be in place before the first probe, or the
    // route would have nothing to verify against.
    std::lock_guard lock(state->mutex);
    state->device_keys[proto::uuid_to_string(identity.id)] =
        Bytes(identity.public_key().begin(), identity.public_key().end());
    state->challenges = challenges;
  }

  // The host name has meaning only to the resolver a test passes in. The port is known only once
  // the server has started.
  std::string origin() const { return "http://probe.test:" + std::to_string(server->port()); }

  // Runs one whole probe on the I/O thread. The tests read the log capture and the observations
  // straight after it, so it must not return before the coroutine has ended. An empty origin_text
  // stands for the test server's origin.
  void probe(std::vector<Bytes> sent, http::Resolver resolver, std::string origin_text = {}) {
    NetObserveOptions options{pool, std::move(resolver)};
    // Each request may take its whole 5 s limit.
    io->run(net_observe(identity, origin_text.empty() ? origin() : origin_text, std::move(sent),
                        std::move(options)),
            std::chrono::minutes(2));
  }

  // Returns a copy made under the lock, so a test can walk through it freely. The caller must not
  // hold the mutex already.
  std::vector<test::NetObservation> observations() {
    std::lock_guard lock(state->mutex);
    return state->observations;
  }

  const identity::DeviceIdentity identity = testing::test_identity(9, "probe");
  // An observation's challenge_index is a position in this list, not the order of sending. The
  // contents differ, and one is empty, so that each request can be traced back to its challenge.
  const std::vector<Bytes> challenges{{0xc1, 0x01}, {0xc2, 0x02, 0x03}, {}};
  std::shared_ptr<test::NetObserveState> state = std::make_shared<test::NetObserveState>();
  // Members are destroyed in reverse order: the pool first, then the server, then this thread.
  // Moving a declaration changes that order.
  std::unique_ptr<test::NamespaceIoThread> io;
  std::unique_ptr<test::TestHttpServer> server;
  // Joined first: a job that has just finished may still be waking its task on `io`.
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
};

TEST_F(NetObserveTest, TwoFamiliesTwoVerifiedRequestsInOrder) {
  log::ScopedCapture capture;
  const auto port = std::to_string(server->port());
  // The resolver names IPv6 first, yet the IPv4 request is expected first, so this also checks the
  // ordering over real connections.
  probe({challenges[0], challenges[1]}, resolving_to({endpoint("::1"), endpoint("127.0.0.1")}));

  const auto seen = observations();
  ASSERT_EQ(seen.size(), 2u);
  // rfind with position 0 is a prefix test. The client's own port follows the colon and differs
  // from run to run. On loopback the client's address equals the one it connected to, so it shows
  // which family was used.
  EXPECT_EQ(seen[0].remote_address.rfind("127.0.0.1:", 0), 0u) << seen[0].remote_address;
  EXPECT_EQ(seen[0].challenge_index, 0u);
  EXPECT_EQ(seen[1].remote_address.rfind("[::1]:", 0), 0u) << seen[1].remote_address;
  EXPECT_EQ(seen[1].challenge_index, 1u);
  for (const auto& one : seen) {
    EXPECT_TRUE(one.verified);
    EXPECT_EQ(one.device_id, proto::uuid_to_string(identity.id));
  }
  {
    std::lock_guard lock(state->mutex);
    for (const auto& request : state->requests) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.target, "/net/observe");
      // The Host header keeps the name and port of the origin, even though the connection went to
      // an address the resolver chose.
      EXPECT_EQ(request.headers.at("host"), "probe.test:" + port);
      EXPECT_EQ(request.body, "");
    }
  }
  const auto sent = capture.find("net_observe sent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "orb_mesh::connection::signaling");
  EXPECT_EQ(sent[0].level, log::Level::Debug);
  // The "family" field holds the address and port that were contacted, not the name of a family.
  EXPECT_EQ(fields_of(sent[0]), (std::vector<std::pair<std::string, std::string>>{
                                    {"family", "127.0.0.1:" + port}, {"status", "204 No Content"}}));
  EXPECT_EQ(fields_of(sent[1]), (std::vector<std::pair<std::string, std::string>>{
                                    {"family", "[::1]:" + port}, {"status", "204 No Content"}}));
}

TEST_F(NetObserveTest, AnErrorStatusIsLoggedWithItsReasonAndTheNextPairStillGoes) {
  {
    // The lock has its own block because observations() takes the same mutex later in this test,
    // on the same thread.
    std::lock_guard lock(state->mutex);
    state->verified_status = 403;
  }
  log::ScopedCapture capture;
  probe({challenges[2], challenges[0]}, resolving_to({endpoint("127.0.0.1"), endpoint("::1")}));
  // An answer with an error status still counts as sent. "net_observe request failed" is kept for
  // requests that got no answer.
  const auto sent = capture.find("net_observe sent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].field("status"), "403 Forbidden");
  EXPECT_EQ(sent[1].field("status"), "403 Forbidden");
  const auto seen = observations();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].challenge_index, 2u) << "an empty challenge is signed too";
  EXPECT_EQ(seen[1].challenge_index, 0u);
}

TEST_F(NetObserveTest, OneFamilyOneRequestWithTheFirstChallenge) {
  log::ScopedCapture capture;
  // The single address takes the first challenge passed in, which is challenges[1], so the
  // expected index is 1. The second one passed in is never sent.
  probe({challenges[1], challenges[0]}, resolving_to({endpoint("::1")}));
  const auto seen = observations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].remote_address.rfind("[::1]:", 0), 0u);
  EXPECT_EQ(seen[0].challenge_index, 1u);
  EXPECT_EQ(capture.find("net_observe sent").size(), 1u);
}

// Two ways to end up without an address. A failed lookup is logged with the resolver's reason. A
// lookup that succeeds with an empty list is no DNS failure: it gives no pairs, so no request is
// made and no such line appears.
TEST_F(NetObserveTest, ALookupFailureEndsTheProbeWithOneLine) {
  log::ScopedCapture capture;
  probe(challenges, [](const std::string&, std::uint16_t) {
    return tl::expected<std::vector<http::Endpoint>, std::string>(
        tl::unexpected(std::string("no such host")));
  });
  const auto failed = capture.find("net_observe: DNS lookup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "no such host");
  EXPECT_TRUE(observations().empty());

  // Without this the line from the first probe would still be found below.
  capture.clear();
  probe(challenges, resolving_to({}));
  EXPECT_TRUE(capture.events().empty() ||
              capture.find("net_observe: DNS lookup failed").empty());
  EXPECT_TRUE(capture.find("net_observe sent").empty());
  EXPECT_TRUE(observations().empty());
}

TEST_F(NetObserveTest, AClosedPortIsAFailedRequestAndTheNextPairStillGoes) {
  // The IPv4 address listens, the IPv6 one is a port nobody serves on another address.
  log::ScopedCapture capture;
  probe({challenges[0], challenges[1]},
        [](const std::string&, std::uint16_t port) {
          return tl::expected<std::vector<http::Endpoint>, std::string>(
              std::vector<http::Endpoint>{endpoint("127.0.0.2", port), endpoint("::1", port)});
        });
  const auto failed = capture.find("net_observe request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("family"), "127.0.0.2:" + std::to_string(server->port()));
  EXPECT_EQ(capture.find("net_observe sent").size(), 1u);
  const auto seen = observations();
  ASSERT_EQ(seen.size(), 1u);
  // The failed pair has used up the first challenge. It is not passed on, so the IPv6 request
  // carries the second.
  EXPECT_EQ(seen[0].challenge_index, 1u);
}

TEST_F(NetObserveTest, AServerThatNeverAnswersIsAbandonedAfterTheLimit) {
  // A listening socket that never accepts: the connection completes in the kernel and
  // the request is sent, but no answer ever comes.
  boost::asio::io_context silent_context;
  // Port 0 lets the kernel choose a free one, and this constructor binds and listens. The context
  // is never run, because listening alone is enough for the kernel to complete a connection.
  boost::asio::ip::tcp::acceptor silent(silent_context, endpoint("127.0.0.1", 0));
  const auto port = silent.local_endpoint().port();
  log::ScopedCapture capture;
  // One address means one request and so one wait for the limit; the second challenge stays
  // unused. The origin carries the silent socket's port, which the resolver then puts into the
  // endpoint.
  probe({challenges[0], challenges[1]}, resolving_to({endpoint("127.0.0.1")}),
        "http://probe.test:" + std::to_string(port));
  const auto failed = capture.find("net_observe request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("family"), "127.0.0.1:" + std::to_string(port));
  EXPECT_NE(failed[0].field("error")->find("timed out"), std::string::npos) << *failed[0].field("error");
  EXPECT_TRUE(capture.find("net_observe sent").empty());
}

// A plaintext origin whose host is not on this machine is never probed. The server and
// the probe's threads are on a test LAN device, so a probe that failed to refuse would
// still reach nothing outside the test's namespaces.
TEST(NetObservePlaintext, AHostOffThisMachineIsRefusedWithNothingSent) {
  auto lan = orb::test::TestLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  auto state = std::make_shared<test::NetObserveState>();
  // The server listens on the device's LAN addresses in the same namespace as the probe, so it
  // could be reached. An empty request list therefore shows a refusal and not a missing route.
  auto server = test::TestHttpServer::start({lan->ipv4_address(1), lan->ipv6_address(1)},
                                            test::net_observe_route(state), lan->netns_path(1));
  ASSERT_TRUE(server) << server.error();
  auto io = test::NamespaceIoThread::start(lan->netns_path(1));
  ASSERT_TRUE(io) << io.error();
  // Declared after `io`, so joined before it goes.
  auto pool = test::thread_pool_in_namespace(lan->netns_path(1));
  ASSERT_TRUE(pool) << pool.error();
  const auto identity = testing::test_identity(3, "probe");

  log::ScopedCapture capture;
  NetObserveOptions options{*pool, http::system_resolve};
  (*io)->run(net_observe(identity, (*server)->url(0), {Bytes{1}, Bytes{2}}, std::move(options)));
  // One line for the whole probe although two challenges were passed: the origin is refused before
  // any pair is tried.
  const auto refused = capture.find("net_observe: client build failed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("error"),
            "unencrypted connection to " + lan->ipv4_address(1) +
                " refused: ws:// and http:// are allowed only to loopback addresses");
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->requests.empty());
}

}  // namespace
}  // namespace orb::mesh
