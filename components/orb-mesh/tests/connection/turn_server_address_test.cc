// The TURN address race on a clock that moves only when the test says so, with probes
// whose outcome and timing the test scripts.
#include "orb/mesh/connection/turn_server_address.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The port is the same throughout, so the race cases can name addresses alone and the expected
// texts end in :3478.
stun::SocketAddress at(const char* address) { return {asio::ip::make_address(address), 3478}; }

// What a scripted probe of one address does: answer after `after`, or never (silent).
struct Scripted {
  std::optional<std::chrono::milliseconds> after;
  TurnProbeOutcome outcome = TurnProbeOutcome::Answered;
};

// Holds the script the probes follow and a log of when each one started. The probes capture this
// rig and may still be asleep when the race ends, so the rig has to outlive them.
struct RaceRig {
  asio::io_context io;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::map<stun::SocketAddress, Scripted> script;
  std::vector<std::pair<stun::SocketAddress, std::chrono::milliseconds>> started;

  TurnProbe probe() {
    return [this](stun::SocketAddress address) -> asio::awaitable<TurnProbeOutcome> {
      // Logged before the sleep, so the time is when the race started the probe and not when it
      // answered.
      started.emplace_back(address, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        clock->now().time_since_epoch()));
      // at() throws for an address that is not in the script, so a probe of an unexpected address
      // does not pass quietly.
      const Scripted planned = script.at(address);
      // A silent probe sleeps for an hour on the manual clock. drive moves that clock by at most
      // 200 steps of 10 ms, or 2 s, so the probe does not wake by itself within a test.
      co_await clock->sleep_for(planned.after.value_or(std::chrono::hours(1)));
      co_return planned.outcome;
    };
  }

  // Moves time on in 10 ms steps until the race has ended.
  template <class T>
  void drive(const std::shared_ptr<rt::testing::Outcome<T>>& outcome) {
    // Everything ready at the current time runs before the clock moves, so a start is logged at
    // the exact step that caused it. The 200 step limit makes a race that does not end fail the
    // caller's check on done instead of looping forever.
    for (int step = 0; step < 200 && !outcome->done; ++step) {
      rt::testing::settle(io);
      if (outcome->done) break;
      clock->advance(10ms);
    }
    rt::testing::settle(io);
  }
  ~RaceRig() {
    // Silent probes are still suspended here. Waking them and then running the context lets their
    // coroutines finish while the clock, the script and the context still exist.
    clock->abort_sleepers();
    rt::testing::settle(io);
  }
};

constexpr auto kUnanswered = TurnProbeOutcome::Unanswered;
constexpr auto kUnusable = TurnProbeOutcome::Unusable;

struct RaceCase {
  const char* name;
  std::vector<std::pair<const char*, Scripted>> addresses;  // in race order
  std::string chosen;                                       // or the error's text
  std::vector<std::pair<std::string, int>> starts;          // address, ms
};

class TurnAddressRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(TurnAddressRace, StaggersProbesAndPicksByTheRules) {
  RaceRig rig;
  std::vector<stun::SocketAddress> ordered;
  for (const auto& [address, scripted] : GetParam().addresses) {
    ordered.push_back(at(address));
    rig.script[at(address)] = scripted;
  }
  auto outcome = rt::testing::start(rig.io, turn_address_race(rig.clock, "turn.test:3478", ordered, rig.probe()));
  rig.drive(outcome);
  ASSERT_TRUE(outcome->done && outcome->value);
  const auto& result = *outcome->value;
  // The winner and the error share one expected string. An IPv6 winner is shown in brackets, as in
  // [fd19::2]:3478.
  EXPECT_EQ(result ? relay_peer_text(*result) : result.error().display(), GetParam().chosen);
  std::vector<std::pair<std::string, int>> starts;
  for (const auto& [address, when] : rig.started) {
    starts.emplace_back(address.address().to_string(), static_cast<int>(when.count()));
  }
  EXPECT_EQ(starts, GetParam().starts);
}

// With silent probes the starts are 50 ms apart: 0, 50, 100. A probe that fails brings the next
// start forward, and the step then counts from that start: a failure at 10 ms starts the second at
// 10 and the third at 60. When no probe answers but none is unusable, the first address in race
// order is still chosen; when all are unusable, or there are none, the result is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnAddressRace,
    ::testing::Values(
        RaceCase{"one_step_apart_while_silent",
                 {{"fd19::1", {std::nullopt}}, {"198.19.0.1", {std::nullopt}}, {"fd19::2", {120ms}}},
                 "[fd19::2]:3478",
                 {{"fd19::1", 0}, {"198.19.0.1", 50}, {"fd19::2", 100}}},
        RaceCase{"silent_ipv6_then_ipv4_answers",
                 {{"fd19::1", {std::nullopt}}, {"198.19.0.1", {0ms}}},
                 "198.19.0.1:3478",
                 {{"fd19::1", 0}, {"198.19.0.1", 50}}},
        RaceCase{"a_failure_starts_the_next_at_once",
                 {{"fd19::1", {0ms, kUnusable}}, {"198.19.0.1", {20ms}}},
                 "198.19.0.1:3478",
                 {{"fd19::1", 0}, {"198.19.0.1", 0}}},
        RaceCase{"an_unanswered_probe_starts_the_next_at_once",
                 {{"fd19::1", {10ms, kUnanswered}}, {"198.19.0.1", {std::nullopt}},
                  {"fd19::2", {0ms}}},
                 "[fd19::2]:3478",
                 {{"fd19::1", 0}, {"198.19.0.1", 10}, {"fd19::2", 60}}},
        RaceCase{"all_unanswered_gives_the_first",
                 {{"fd19::1", {std::nullopt}}, {"198.19.0.1", {0ms, kUnanswered}},
                  {"fd19::2", {std::nullopt}}},
                 "[fd19::1]:3478",
                 {{"fd19::1", 0}, {"198.19.0.1", 50}, {"fd19::2", 50}}},
        RaceCase{"all_unusable_is_unreachable",
                 {{"fd19::1", {0ms, kUnusable}}, {"198.19.0.1", {0ms, kUnusable}}},
                 "none of the 2 address(es) of the TURN server 'turn.test:3478' is reachable "
                 "from this host",
                 {{"fd19::1", 0}, {"198.19.0.1", 0}}},
        RaceCase{"no_address_is_unreachable", {},
                 "none of the 0 address(es) of the TURN server 'turn.test:3478' is reachable "
                 "from this host",
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// error is the full text expected, since no case here succeeds, and resolver_calls shows whether
// the server was treated as a literal address or as a name.
struct EntryCase {
  const char* name;
  std::string server;
  std::optional<std::string> resolver_error;
  std::string error;
  int resolver_calls;
};

class TurnServerAddressEntry : public ::testing::TestWithParam<EntryCase> {};

// Every probe is unusable here, so each case ends before an allocation.
TEST_P(TurnServerAddressEntry, ResolvesNamesOnlyAndReportsTheServerAsGiven) {
  RaceRig rig;
  int calls = 0;
  TurnServerAddressEnvironment environment;
  environment.clock = rig.clock;
  // Returns without sleeping, so each failure starts the next probe at once and the race ends
  // without waiting for its steps.
  environment.probe = [](stun::SocketAddress) -> asio::awaitable<TurnProbeOutcome> {
    co_return TurnProbeOutcome::Unusable;
  };
  const auto resolver_error = GetParam().resolver_error;
  environment.resolve = [&calls, resolver_error](std::string, std::string)
      -> asio::awaitable<tl::expected<std::vector<stun::SocketAddress>, std::string>> {
    ++calls;
    if (resolver_error) co_return tl::unexpected(*resolver_error);
    // Both families are returned although an IPv4 relayed address is asked for. The expected count
    // of 3 shows that the relayed family does not filter the addresses at which the server may be
    // reached.
    co_return std::vector<stun::SocketAddress>{at("198.19.0.1"), at("fd19::1"), at("198.19.0.2")};
  };
  TurnServerEntry entry{GetParam().server, "1700000000:device", "secret", std::nullopt};
  auto outcome = rt::testing::start(
      rig.io, quic_turn_server_address(rig.io.get_executor(), entry, RelayFamily::IPv4, environment));
  rig.drive(outcome);
  ASSERT_TRUE(outcome->done && outcome->value);
  ASSERT_FALSE(outcome->value->has_value());
  EXPECT_EQ(outcome->value->error().display(), GetParam().error);
  EXPECT_EQ(calls, GetParam().resolver_calls);
}

// A literal gives a count of 1 and no resolver call, and its brackets are kept in the message. A
// resolver failure has its own text, which carries the resolver's reason, because no probe was
// run.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnServerAddressEntry,
    ::testing::Values(
        EntryCase{"literal_ipv4_is_not_resolved", "198.19.0.1:3478", std::nullopt,
                  "none of the 1 address(es) of the TURN server '198.19.0.1:3478' is reachable "
                  "from this host",
                  0},
        EntryCase{"literal_ipv6_is_not_resolved", "[fd19::1]:3478", std::nullopt,
                  "none of the 1 address(es) of the TURN server '[fd19::1]:3478' is reachable "
                  "from this host",
                  0},
        EntryCase{"name_is_resolved", "turn.test:3478", std::nullopt,
                  "none of the 3 address(es) of the TURN server 'turn.test:3478' is reachable "
                  "from this host",
                  1},
        EntryCase{"resolver_failure", "turn.test:3478", "Host not found",
                  "the TURN server 'turn.test:3478' does not resolve: Host not found", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
