// The relayed slots' renewal on a manual clock with a scripted allocation: which
// families are asked for, what a pre-gather and a missing configuration do, and the
// lines of an allocation that fails or does not come within 3 s; and a fresh set made
// of the host endpoints and the relayed pair.
#include "orb/mesh/candidates/relayed_endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;
using rt::testing::settle;
using rt::testing::start;

// Runs the slot check and the set assembly with no TURN server: a scripted callback answers for
// each family and notes the request in `asked`. Time stands still until a test advances the manual
// clock, so durations can be compared exactly. `check` starts the coroutine on the fixture's
// io_context, then alternates 100 ms steps with settling until it is done. Further down, the same
// check is joined with a real bind on loopback, and hand-made entries go through the function that
// puts hosts and relayed endpoints together.
class RelayedSlotsTest : public ::testing::Test {
 protected:
  // An allocation that fails at once for IPv6 and never comes for IPv4.
  RelayGatherConfig config() {
    RelayGatherConfig made;
    made.relay = "turn.test:3478";
    // The captures are shared pointers copied into the closure. The coroutine reads them from the
    // closure, not from its own frame, so the callback must outlive each allocation it started.
    made.allocate = [asked = asked, clock = clock](RelayFamily family)
        -> asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, std::string>> {
      // Noted before any wait, so `asked` keeps the order in which the allocations began,
      // including those that never finish.
      asked->push_back(std::string(relay_family_name(family)));
      if (family == RelayFamily::IPv6) co_return tl::unexpected(std::string("the relay at [fd19::2]:3478 refused an allocation: 486"));
      // Far beyond both the 3 s limit under test and the 10 s bound in `check`, so the caller's
      // timeout comes first.
      co_await clock->sleep_for(24h);
      co_return tl::unexpected(std::string("never"));
    };
    return made;
  }

  struct Ran {
    RelayedSlots slots;
    rt::Clock::duration took;
  };

  Ran check(bool want_ipv4, bool want_ipv6, bool defer, bool configured) {
    const auto began = clock->now();
    auto ran = start(context, quic_pregather_config_check({}, want_ipv4, want_ipv6, defer,
                                                          configured ? std::optional(config()) : std::nullopt, key, clock));
    // Work that needs no waiting finishes here, before the clock moves, and so is measured as
    // exactly 0 s. The silent IPv4 allocation takes 30 steps of 100 ms, which gives 3 s.
    settle(context);
    // The 10 s are manual time: a check that hangs ends the loop after 100 steps and fails below
    // instead of blocking the test run.
    while (!ran->done && clock->now() - began < 10s) {
      clock->advance(100ms);
      settle(context);
    }
    // Empty slots are also the expected result of the cases here, so this line is what tells a
    // finished check from one that hung.
    EXPECT_TRUE(ran->done);
    return {ran->value ? *ran->value : RelayedSlots{}, clock->now() - began};
  }

  void TearDown() override {
    // A coroutine may still be asleep on the clock. Its sleep is ended and the context settled
    // while the fixture's members still exist.
    clock->abort_sleepers();
    settle(context);
  }

  asio::io_context context;
  // The start value has no meaning of its own; the tests compare differences from it.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Clock::time_point{1000s});
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  identity::DeviceSigningKey key = quic_test_key();
  log::ScopedCapture capture;
};

// The check is always given empty slots, so the flags and the configuration alone decide what is
// asked for.
TEST_F(RelayedSlotsTest, OnlyWantedEmptySlotsAreAllocatedAndNeverDuringAPreGather) {
  struct Case {
    const char* name;
    bool want_ipv4;
    bool want_ipv6;
    bool defer;
    bool configured;
    std::vector<std::string> asked;
    // Empty means that no log line is checked for the case.
    std::string line;
    rt::Clock::duration took;
  };
  // The pre-gather case wants both families and has a configuration, yet asks for nothing:
  // deferring overrides both. In the last case the refused IPv6 does not cut the IPv4 wait short,
  // so the whole check takes 3 s.
  const Case cases[] = {
      {"nothing wanted", false, false, false, true, {}, "", 0s},
      {"a pre-gather", true, true, true, true, {}, "pre-gathering without a TURN allocation; one is taken when a peer needs it", 0s},
      {"no configuration", true, false, false, false, {}, "no TURN configuration; QUIC candidates will carry no relayed address", 0s},
      {"IPv6 only, refused", false, true, false, true, {"IPv6"}, "could not take a TURN allocation for QUIC", 0s},
      {"IPv4 only, silent", true, false, false, true, {"IPv4"},
       "the TURN server did not answer in time; gathering without this relayed candidate", 3s},
      {"both: each on its own", true, true, false, true, {"IPv4", "IPv6"}, "could not take a TURN allocation for QUIC", 3s},
  };
  for (const auto& each : cases) {
    // Lines left from an earlier case would break the count of exactly one below.
    capture.clear();
    asked->clear();
    const auto ran = check(each.want_ipv4, each.want_ipv6, each.defer, each.configured);
    EXPECT_FALSE(ran.slots.ipv4) << each.name;
    EXPECT_FALSE(ran.slots.ipv6) << each.name;
    EXPECT_EQ(*asked, each.asked) << each.name;
    EXPECT_EQ(ran.took, each.took) << each.name;
    if (!each.line.empty()) {
      EXPECT_EQ(capture.find(each.line).size(), 1u) << each.name;
    }
  }
  // Each round cleared the capture, so only the last case's lines remain: one refusal for IPv6 and
  // one timeout for IPv4.
  auto refused = capture.find("could not take a TURN allocation for QUIC");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("family"), "IPv6");
  EXPECT_EQ(refused[0].field("relay"), "turn.test:3478");
  EXPECT_EQ(refused[0].field("error"), "the relay at [fd19::2]:3478 refused an allocation: 486");
  auto silent = capture.find("the TURN server did not answer in time; gathering without this relayed candidate");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].field("family"), "IPv4");
}

TEST_F(RelayedSlotsTest, AFreshGatherBindsItsHostEndpointsWhileTheRelayIsAwaited) {
  std::vector<asio::ip::address> addresses;
  addresses.push_back(asio::ip::make_address("127.0.0.1"));
  const auto began = clock->now();
  auto joined = start(context, quic_gather_bind_join(
                                   quic_pregather_config_check({}, true, false, false, config(), key, clock),
                                   quic_bind_endpoint_set(std::move(addresses), key, std::nullopt, nullptr, {}, clock)));
  settle(context);
  // The host endpoints are bound at once, not after the relay's 3 s.
  EXPECT_EQ(capture.find("QUIC endpoints bound").size(), 1u);
  // The clock has not moved yet, so only the relay's half can be holding up the join.
  EXPECT_FALSE(joined->done);
  while (!joined->done && clock->now() - began < 10s) {
    clock->advance(100ms);
    settle(context);
  }
  ASSERT_TRUE(joined->done);
  // Exactly the relay's limit: the binding ran alongside and added no time.
  EXPECT_EQ(clock->now() - began, 3s);
  EXPECT_FALSE(joined->value->first.ipv4);
  ASSERT_TRUE(joined->value->second);
  EXPECT_EQ((*joined->value->second)->size(), 1u);
  // This endpoint is bound to a real socket, so it is closed while the context can still be
  // settled in TearDown.
  endpoint_close_retired(*joined->value->second);
}

// An entry with only an address and one candidate. That is enough here, since the sets are
// compared by pointer and nothing is sent.
std::shared_ptr<const BoundEndpoint> entry_at(const char* addr, QuicCandidateKind kind) {
  auto entry = std::make_shared<BoundEndpoint>();
  entry->local = *socket_address_parse(addr);
  entry->candidates.push_back(Candidate{entry->local, kind});
  return entry;
}

TEST(EndpointSetWithRelayed, HostsFirstThenTheRelayedPairOrTheBindingError) {
  const auto host_a = entry_at("198.18.1.10:40001", QuicCandidateKind::Host);
  const auto host_b = entry_at("198.18.1.11:40002", QuicCandidateKind::Host);
  const auto v4 = entry_at("198.19.0.10:50000", QuicCandidateKind::Relayed);
  const auto v6 = entry_at("[fd19::a]:50001", QuicCandidateKind::Relayed);
  // The three host cases share this vector. Were the relayed entries appended to it in place, the
  // second case would yield host_a, host_b, v4, v6, v6 and fail.
  const auto hosts = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>(
      std::vector<std::shared_ptr<const BoundEndpoint>>{host_a, host_b});
  const auto no_address = QuicError::of(QuicErrorKind::NoLocalAddress);
  const std::string alone = "no host QUIC endpoint could be bound; offering the relayed candidate alone";
  struct Case {
    const char* name;
    tl::expected<EndpointSet, QuicError> bound;
    RelayedSlots slots;
    std::vector<std::shared_ptr<const BoundEndpoint>> set;  // empty: the binding error
    // True only where the binding failed but a relayed endpoint can still be offered; with
    // neither, the error itself is returned.
    bool warned;
  };
  const std::vector<Case> cases{
      {"hosts and both relayed", EndpointSet(hosts), {v4, v6}, {host_a, host_b, v4, v6}, false},
      {"hosts and IPv6 only", EndpointSet(hosts), {nullptr, v6}, {host_a, host_b, v6}, false},
      {"hosts, no relay", EndpointSet(hosts), {}, {host_a, host_b}, false},
      {"no host, IPv4 relayed", tl::make_unexpected(no_address), {v4, nullptr}, {v4}, true},
      {"no host, both relayed", tl::make_unexpected(no_address), {v4, v6}, {v4, v6}, true},
      {"no host, no relay", tl::make_unexpected(no_address), {}, {}, false},
  };
  for (const auto& test : cases) {
    log::ScopedCapture capture;
    const auto made = quic_endpoint_set_with_relayed(test.bound, test.slots);
    if (test.set.empty()) {
      ASSERT_FALSE(made) << test.name;
      EXPECT_EQ(made.error().display(), "this device has no local address to bind a QUIC endpoint to") << test.name;
    } else {
      ASSERT_TRUE(made) << test.name;
      // Compares shared pointers, so the set must hold the very same entries in this order: hosts,
      // IPv4 relayed, IPv6 relayed.
      EXPECT_EQ(**made, test.set) << test.name;
    }
    const auto warned = capture.find(alone);
    // The count is checked when no warning is expected too, so a stray one fails the case.
    ASSERT_EQ(warned.size(), test.warned ? 1u : 0u) << test.name;
    if (test.warned) {
      EXPECT_EQ(warned[0].level, log::Level::Warn) << test.name;
      EXPECT_EQ(warned[0].field("error"), "this device has no local address to bind a QUIC endpoint to") << test.name;
    }
  }
}

}  // namespace
}  // namespace orb::mesh::testing
