// What a WebRTC attempt binds and offers before any SDP: the address list rules, the
// sockets bound on real local addresses, and the failures that end a gathering early.
#include "orb/mesh/webrtc/gathering.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "connection_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/clock.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using asio::ip::udp;
using testing::run_to_end;

// Keeps the order given, which the tests rely on as the ranking. IPv4 and IPv6 texts may be mixed.
std::vector<address> addresses(std::initializer_list<const char*> texts) {
  std::vector<address> out;
  for (const char* text : texts) out.push_back(make_address(text));
  return out;
}

std::vector<address> numbered(int count) {
  std::vector<address> out;
  for (int index = 1; index <= count; ++index) out.push_back(make_address("198.18.0." + std::to_string(index)));
  return out;
}

// At most eight addresses are kept. A default-route address missing from those goes to the front
// and pushes the last one out, so the list does not grow: three ranked addresses stay three, and
// fd00::3 gives way. One that is already among them keeps its place, even when it is not first.
TEST(WebRtcHostAddresses, KeepsEightWithTheDefaultRouteFirst) {
  struct Row {
    const char* name;
    std::vector<address> ranked;
    std::optional<address> primary;
    std::vector<address> expected;
  };
  auto ten_with_primary_last = numbered(10);
  auto primary_first_seven = numbered(7);
  // The expected list is .10 followed by .1 to .7, eight in all; .8 makes room for it.
  primary_first_seven.insert(primary_first_seven.begin(), make_address("198.18.0.10"));
  const std::vector<Row> rows = {
      {"nothing at all: loopback", {}, std::nullopt, addresses({"127.0.0.1"})},
      {"no interfaces, a default route: that alone", {}, make_address("198.18.0.9"), addresses({"198.18.0.9"})},
      {"ten, the default route tenth: it and the first seven", ten_with_primary_last, make_address("198.18.0.10"),
       primary_first_seven},
      {"three without the default route: it and the first two", addresses({"198.18.0.1", "198.18.0.2", "fd00::3"}),
       make_address("198.18.0.9"), addresses({"198.18.0.9", "198.18.0.1", "198.18.0.2"})},
      {"the default route among them: the order stands", addresses({"198.18.0.1", "198.18.0.2"}),
       make_address("198.18.0.2"), addresses({"198.18.0.1", "198.18.0.2"})},
      {"no default route: the first eight", numbered(9), std::nullopt, numbered(8)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(webrtc_host_addresses(row.ranked, row.primary), row.expected);
  }
}

TEST(WebRtcSocketChoice, TheSocketBoundAtTheSourceElseThePrimary) {
  // The socket pointers are null because the rows compare only local endpoints and nothing is
  // sent.
  const WebRtcSocket primary{nullptr, udp::endpoint(make_address("198.18.0.1"), 4000)};
  const std::vector<WebRtcSocket> others = {{nullptr, udp::endpoint(make_address("198.18.0.2"), 4001)},
                                            {nullptr, udp::endpoint(make_address("fd00::2"), 4002)}};
  struct Row {
    const char* name;
    udp::endpoint source;
    udp::endpoint expected;
  };
  const std::vector<Row> rows = {
      {"the primary's address", primary.local, primary.local},
      {"another socket's address", others[1].local, others[1].local},
      {"same IP, another port: the primary", udp::endpoint(make_address("198.18.0.2"), 5000), primary.local},
      {"the relayed address: the primary", udp::endpoint(make_address("198.19.0.5"), 50000), primary.local},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(socket_addr_in_list(primary, others, row.source).local, row.expected);
  }
}

struct GatherRun {
  asio::io_context context;
  std::shared_ptr<rt::SteadyClock> clock = std::make_shared<rt::SteadyClock>();

  // Runs one offerer's gathering to its end on this struct's context, with the address lookups
  // replaced by fixed answers, so the result does not hang on the machine's default route.
  tl::expected<IceGathering, MeshError> gather(std::vector<address> ranked, std::optional<address> primary,
                                               RelayPolicy policy = RelayPolicy::Auto,
                                               std::optional<TurnCredentials> turn = std::nullopt) {
    WebRtcGatherEnvironment environment;
    environment.clock = clock;
    // Captured by value, so the callbacks own their answers and do not refer to this function's
    // parameters.
    environment.ranked_addresses = [ranked] { return ranked; };
    environment.primary_address = [primary] { return primary; };
    auto result = run_to_end(context, webrtc_gather_and_connect(turn, policy, webrtc::PeerRole::Offerer, environment));
    // A run that gave no result becomes an ordinary MeshError, so callers have a single kind of
    // failure to check.
    if (!result) return tl::unexpected(MeshError::timeout());
    return std::move(*result);
  }
};

TEST(WebRtcGathering, BindsEveryUsableAddressWithAHostCandidateEach) {
  GatherRun run;
  log::ScopedCapture capture;
  // 203.0.113.1 is on no interface here: it is skipped, the rest go on.
  auto gathered = run.gather(addresses({"127.0.0.1", "203.0.113.1", "::1"}), make_address("::1"));
  ASSERT_TRUE(gathered) << gathered.error().display();
  // The primary is the default-route address, although it is ranked last here. The other bound
  // sockets go into `others`.
  EXPECT_EQ(gathered->primary.local.address(), make_address("::1"));
  ASSERT_EQ(gathered->others.size(), 1u);
  EXPECT_EQ(gathered->others[0].local.address(), make_address("127.0.0.1"));
  ASSERT_EQ(gathered->candidates.size(), 2u);
  EXPECT_EQ(gathered->candidates[0].address, gathered->others[0].local);
  EXPECT_EQ(gathered->candidates[1].address, gathered->primary.local);
  for (const auto& candidate : gathered->candidates) EXPECT_EQ(candidate.type, webrtc::CandidateType::Host);
  // No TURN credentials were passed, so there is no allocation.
  EXPECT_FALSE(gathered->relay);
  const auto skipped = capture.find("failed to bind ICE socket; skipping this address");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("ip"), "203.0.113.1");
  const auto bound = capture.find("bound ICE sockets");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].target, "orb_mesh::connection::webrtc");
  // Three addresses were ranked and one was skipped, which leaves two. Captured fields are
  // compared as text.
  EXPECT_EQ(bound[0].field("host_candidates"), "2");
  // The offer names exactly these candidates.
  const auto offer = webrtc::Peer::parse_description(gathered->peer->create_offer());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->candidates.size(), 2u);
}

// One address that fails to bind is only skipped, as the test above shows; here none is left, and
// that ends the gathering. The relay-only row has a usable address, so its failure comes from the
// policy and the absent credentials alone.
TEST(WebRtcGathering, FailuresBeforeAnythingIsOffered) {
  struct Row {
    const char* name;
    std::vector<address> ranked;
    std::optional<address> primary;
    RelayPolicy policy;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"relay-only without TURN", addresses({"127.0.0.1"}), std::nullopt, RelayPolicy::RelayOnly,
       MeshError::relay_required().display()},
      {"no address binds", addresses({"203.0.113.1", "203.0.113.2"}), std::nullopt, RelayPolicy::Auto,
       "ICE/channel establishment failed: failed to bind UDP: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own context, so nothing left by one gathering can run during the next.
    GatherRun run;
    auto gathered = run.gather(row.ranked, row.primary, row.policy);
    ASSERT_FALSE(gathered);
    // Only the beginning is compared, because the bind error continues with a reason this table
    // does not fix. A message shorter than the expected text still fails, as substr then returns
    // all of it.
    EXPECT_EQ(gathered.error().display().substr(0, row.expected.size()), row.expected);
  }
}

// The policy is Auto, yet the gathering fails instead of going on with its host candidate: once
// credentials are given, a relay that cannot be had is an error. Both rows fail while the server's
// address is being resolved, so no TURN server has to be running.
TEST(WebRtcGathering, RelayProblemsFailTheGatheringOnceTurnIsGiven) {
  struct Row {
    const char* name;
    TurnCredentials turn;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"the TURN server has no address of the socket's family",
       {"[::1]:3478", "user", "secret", std::nullopt, std::nullopt},
       "relay allocation failed: TURN resolve: websocket error: the server '[::1]:3478' has no IPv4 address, "
       "and this socket is bound at 127.0.0.1:"},
      {"the TURN server text is no host and port",
       {"no-port", "user", "secret", std::nullopt, std::nullopt},
       "relay allocation failed: TURN resolve: websocket error: TURN DNS lookup failed: not a host and a port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GatherRun run;
    // Loopback can be bound, so the failure can come only from the relay step.
    auto gathered = run.gather(addresses({"127.0.0.1"}), std::nullopt, RelayPolicy::Auto, row.turn);
    ASSERT_FALSE(gathered);
    EXPECT_EQ(gathered.error().display().substr(0, row.expected.size()), row.expected);
  }
}

}  // namespace
}  // namespace orb::mesh
