// The candidate-exchange service on a manual clock, its endpoints bound on loopback: the
// warm-set look-ups at the edge of their windows, the warm task's tick decisions, the
// one gather that concurrent callers share (also when its caller is dropped or the
// endpoints are cooled meanwhile), the relay a pre-gather left out taken without a
// second bind, the STUN/TURN configuration's change line, and the bookkeeping of sets
// taken out of use. A STUN server that never answers keeps a gather in flight until the
// clock passes its 3 s.
#include "orb/mesh/connection/quic_exchange.h"

#include "orb/mesh/connection/exchange_signaling.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "orb/log/capture_sink.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/test_support.h"
#include "quic_fixture.h"

namespace orb::mesh::testing {
namespace {

using namespace std::chrono_literals;
using rt::testing::settle;
using rt::testing::start;

// Work on the context advances in settle and timeouts pass when a test moves the manual clock. A
// test can therefore stop between the two and inspect a gather that is half done.
class QuicExchangeTest : public ::testing::Test {
 protected:
  // Also called by a test for a service of its own per case: the one before it stops.
  void SetUp() override {
    // Empty on the first call. On later ones the old service is shut down and its handlers are run
    // before its replacement takes over. The clock, the recorded allocations and the captured log
    // lines carry on from one service to the next.
    if (exchange) {
      exchange->shutdown();
      settle(context);
    }
    // The TURN server refuses every allocation: the relayed candidate is only ever asked for.
    auto refusing = [asked = allocations](const StunTurnConfig&) -> RelayAllocate {
      return [asked](RelayFamily family) -> asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, std::string>> {
        // Recorded before the refusal, so a test can tell a relay that was never asked for from
        // one that was asked for and refused.
        asked->push_back(std::string(relay_family_name(family)));
        co_return tl::unexpected(std::string("refused by the test"));
      };
    };
    // The single loopback address makes a gather independent of the machine's interfaces: a
    // finished set holds exactly one host endpoint, as the dropped-gather test checks.
    QuicExchangeConfig config{
        .executor = context.get_executor(),
        .key = key,
        .clock = clock,
        .timings = {},
        .local_addresses = [] { return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}; },
        .relay_allocate = refusing,
    };
    // No test reads the receiver, but it is kept in the fixture so that the queue has a receiving
    // end while the service lives.
    auto [sender, receiver] = rt::bounded_queue<AcceptedPeer>(kAcceptedPeerQueueCapacity);
    accepted = std::make_unique<rt::QueueReceiver<AcceptedPeer>>(std::move(receiver));
    exchange = QuicExchange::create(std::move(config), std::move(sender));
  }

  void TearDown() override {
    exchange->shutdown();
    // Nobody advances the clock any more, so a coroutine still sleeping on it would never come
    // due. Waking the sleepers and then settling lets them finish while the fixture's members
    // still exist.
    clock->abort_sleepers();
    settle(context);
  }

  // A configuration whose STUN server never answers, so that a gather stays in flight.
  void configure_silent_stun() {
    // The socket is bound but never read, so requests reach a real port and stay unanswered. A
    // closed port could be reported as unreachable and end the wait early.
    const auto port = silent_stun.local_endpoint().port();
    exchange->set_ice_config(StunTurnConfig{TurnCredentials{"127.0.0.1:3478", "user", "secret", {}, {}},
                                            "127.0.0.1:" + std::to_string(port)});
  }
  void configure_without_stun() {
    // With a TURN server known, a pre-gather has relays to leave out, and without a STUN server
    // there is no answer to wait for. This is how tests get a warm set with pending relays without
    // the 3 s wait.
    exchange->set_ice_config(StunTurnConfig{TurnCredentials{"127.0.0.1:3478", "user", "secret", {}, {}}, std::nullopt});
  }

  using Gathered = std::shared_ptr<rt::testing::Outcome<tl::expected<EndpointSet, QuicError>>>;
  Gathered gather(bool want_v4, bool want_v6, bool pregather) {
    // Runs the gather up to its first real wait and returns, so the outcome may still be open.
    // Callers either look at that state or pass it to finish.
    auto outcome = start(context, exchange->gather_endpoint_set(want_v4, want_v6, pregather));
    settle(context);
    return outcome;
  }
  // Moves the clock in small steps until `outcome` is done (at most `limit`).
  template <class Outcome>
  void finish(const Outcome& outcome, rt::Clock::duration limit = 10s) {
    const auto began = clock->now();
    // Small steps with a settle after each let a coroutine woken by one timer set its next one
    // before the clock moves on. A silent STUN server takes about 30 of these steps, well inside
    // the 100 that the default limit allows.
    while (!outcome->done && clock->now() - began < limit) {
      clock->advance(100ms);
      settle(context);
    }
    // A fatal assertion leaves only this helper, not the test that called it. That is why gathered
    // looks at the outcome again before it takes the value out.
    ASSERT_TRUE(outcome->done);
  }
  EndpointSet gathered(bool want_v4, bool want_v6, bool pregather) {
    auto outcome = gather(want_v4, want_v6, pregather);
    finish(outcome);
    // Two layers can be empty: the outcome has no value if the gather never finished, and the
    // value holds an error if it failed. Both become a null set here, which callers must check.
    if (!outcome->value || !*outcome->value) {
      ADD_FAILURE() << "the gather failed";
      return nullptr;
    }
    return **outcome->value;
  }
  // Counts over the whole life of the capture, so gathers made before a repeated SetUp are
  // included unless the capture was cleared.
  std::size_t binds() { return capture.find("QUIC endpoints bound").size(); }

  // Declared first and so destroyed last: the socket and the service below both work on this
  // context.
  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Clock::time_point{1000s});
  identity::DeviceSigningKey key = quic_test_key();
  std::shared_ptr<std::vector<std::string>> allocations = std::make_shared<std::vector<std::string>>();
  asio::ip::udp::socket silent_stun{context, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<rt::QueueReceiver<AcceptedPeer>> accepted;
  std::shared_ptr<QuicExchange> exchange;
  log::ScopedCapture capture;
};

TEST_F(QuicExchangeTest, WarmSetLookUpsServeOnlyInsideTheirWindows) {
  enum class LookUp { PendingRelay, Ready };
  struct Case {
    const char* name;
    bool pending;  // pre-gathered with a TURN server known: both relays left out
    std::optional<rt::Clock::duration> refreshed_after;
    rt::Clock::duration looked_after;
    LookUp look_up;
    bool offer_ipv4;
    bool served;
  };
  // A set with a relay pending serves for 20 s from its gather, and a refresh does not extend
  // that. A set with nothing pending serves for 20 s from its last refresh while it is younger
  // than 300 s. Refreshed at 280.001 s and looked up at 299.999 s it passes both limits; refreshed
  // at 290 s and looked up at 300 s it is only 10 s past the refresh but too old.
  const Case cases[] = {
      {"pending relay, just inside the reuse window", true, {}, 19999ms, LookUp::PendingRelay, true, true},
      {"pending relay, at the reuse window", true, {}, 20s, LookUp::PendingRelay, true, false},
      {"pending relay, refreshed: still the gather's age", true, 10s, 20s, LookUp::PendingRelay, true, false},
      {"pending relay for the offer's family: never ready", true, {}, 0s, LookUp::Ready, true, false},
      {"pending relay, an offer without addresses: ready", true, {}, 19999ms, LookUp::Ready, false, true},
      {"pending relay, an offer without addresses: no pending match", true, {}, 0s, LookUp::PendingRelay, false, false},
      {"nothing pending, just inside the reuse window", false, {}, 19999ms, LookUp::Ready, true, true},
      {"nothing pending, at the reuse window", false, {}, 20s, LookUp::Ready, true, false},
      {"nothing pending, refreshed 19.999 s ago", false, 280001ms, 299999ms, LookUp::Ready, true, true},
      {"nothing pending, refreshed but 300 s old", false, 290s, 300s, LookUp::Ready, true, false},
      {"nothing pending: no pending-relay match", false, {}, 0s, LookUp::PendingRelay, true, false},
  };
  for (const auto& each : cases) {
    SetUp();  // a service of its own for each case
    // Has to come before the gather, because the configuration at that moment decides whether
    // relays are left pending. Without one there is no relay to leave out.
    if (each.pending) configure_without_stun();
    const auto set = gathered(false, false, true);
    ASSERT_TRUE(set) << each.name;
    ASSERT_EQ(exchange->warm()->relay_pending_v4, each.pending) << each.name;
    const auto began = clock->now();
    if (each.refreshed_after) {
      clock->advance(*each.refreshed_after);
      exchange->warm_set_refreshed(exchange->warm()->host_endpoints);
    }
    // Both times in a case count from the gather, so only the remainder is advanced here: a
    // refresh at 290 s and a look-up at 300 s leave 10 s.
    clock->advance(began + each.looked_after - clock->now());
    const auto found = each.look_up == LookUp::PendingRelay ? exchange->warm_set_for_pending_relay(each.offer_ipv4, false)
                                                            : exchange->warm_set_ready(each.offer_ipv4, false);
    EXPECT_EQ(found != nullptr, each.served) << each.name;
    if (found) {
      // Compares the pointers, so the look-up must return the very set that was gathered and not
      // an equal one.
      EXPECT_EQ(found, set) << each.name;
    }
  }
}

TEST_F(QuicExchangeTest, TheWarmTickRefreshesUntilTwoTicksBeforeTheMaximumAge) {
  using Kind = WarmTickDecision::Kind;
  // Nothing has been gathered yet, so there is no set to refresh.
  EXPECT_EQ(exchange->warm_tick_check().kind, Kind::Regather);
  struct Case {
    const char* name;
    bool both_pending;
    rt::Clock::duration age;
    Kind kind;
  };
  // The change falls exactly at 270 s, which is 30 s before the 300 s at which the look-ups refuse
  // a set. Pending relays on both families lift that limit: such a set is still refreshed after an
  // hour.
  const Case cases[] = {
      {"just gathered", false, 0s, Kind::Refresh},
      {"one second before the lead", false, 269s, Kind::Refresh},
      {"two ticks before the maximum age", false, 270s, Kind::Rebuild},
      {"both relays pending, at 270 s", true, 270s, Kind::Refresh},
      {"both relays pending, far past the maximum age", true, 3600s, Kind::Refresh},
  };
  for (const auto& each : cases) {
    SetUp();
    if (each.both_pending) configure_without_stun();
    const auto set = gathered(false, false, true);
    ASSERT_TRUE(set) << each.name;
    clock->advance(each.age);
    const auto decision = exchange->warm_tick_check();
    EXPECT_EQ(decision.kind, each.kind) << each.name;
    if (decision.kind == Kind::Refresh) {
      EXPECT_EQ(decision.host_endpoints, exchange->warm()->host_endpoints) << each.name;
    }
  }

  // A gather in flight: the old set is refreshed meanwhile, whatever its age.
  SetUp();
  ASSERT_TRUE(gathered(false, false, true));
  clock->advance(280s);
  // Set only after the first gather, so that one completes at once and the second hangs. At 280 s
  // the old set alone would give Rebuild, so the Refresh below comes from the gather in flight.
  configure_silent_stun();
  auto running = gather(false, false, true);
  ASSERT_FALSE(running->done);
  ASSERT_TRUE(exchange->gather_in_flight());
  EXPECT_EQ(exchange->warm_tick_check().kind, Kind::Refresh);
  finish(running);
}

TEST_F(QuicExchangeTest, ConcurrentCallersShareOneGather) {
  configure_silent_stun();
  auto first = gather(false, false, false);
  // Starts while the first gather is waiting for STUN, so it has to join that one instead of
  // binding endpoints of its own.
  auto second = gather(false, false, false);
  ASSERT_FALSE(first->done);
  ASSERT_FALSE(second->done);
  finish(first);
  finish(second);
  ASSERT_TRUE(first->value && *first->value && second->value && *second->value);
  // Equal pointers: both callers hold one shared set, not two sets with the same content.
  EXPECT_EQ(**first->value, **second->value);
  EXPECT_EQ(binds(), 1u);
  EXPECT_FALSE(exchange->gather_in_flight());
}

TEST_F(QuicExchangeTest, ADroppedGatherFreesTheRoleForAWaiter) {
  configure_silent_stun();
  // Spawned directly rather than through the gather helper, because the test needs a task handle
  // it can abort.
  auto dropped = rt::spawn(context.get_executor(), exchange->gather_endpoint_set(false, false, false));
  settle(context);
  auto waiter = gather(false, false, false);
  ASSERT_TRUE(exchange->gather_in_flight());
  dropped.abort();
  // The abort takes effect only as the context runs. This settle lets the cancelled gather give up
  // its role and the waiter take it over.
  settle(context);
  // The waiter woke, found nothing warm and took the role itself.
  ASSERT_TRUE(exchange->gather_in_flight());
  ASSERT_FALSE(waiter->done);
  finish(waiter);
  ASSERT_TRUE(waiter->value && *waiter->value);
  EXPECT_EQ((**waiter->value)->size(), 1u);
  EXPECT_EQ(binds(), 1u);
}

TEST_F(QuicExchangeTest, CoolingDuringAGatherKeepsItsSetOutOfTheWarmSlot) {
  configure_silent_stun();
  auto running = gather(false, false, true);
  // There is no warm set to retire yet, but the call still marks the running gather. Its caller
  // gets the set as usual, while the set goes straight to the retired ones and the warm slot stays
  // empty.
  exchange->cool_endpoints();
  EXPECT_EQ(capture.find("nothing to cool: this device has no gathered QUIC endpoints").size(), 1u);
  finish(running);
  ASSERT_TRUE(running->value && *running->value);
  EXPECT_FALSE(exchange->warm());
  EXPECT_EQ(exchange->retired_tracked(), 1u);
  auto line = capture.find("gathered a fresh QUIC endpoint set for the candidate exchange");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("cooled"), "true");
  EXPECT_EQ(line[0].field("retired"), "1");
  // The caller's set is closed 30 s on, once idle.
  clock->advance(30s);
  settle(context);
  EXPECT_EQ(capture.find("a retired QUIC endpoint set has been closed and its sockets released").size(), 1u);
  EXPECT_EQ(capture.find("a retired QUIC endpoint set stopped accepting").size(), 1u);
}

TEST_F(QuicExchangeTest, AnAppBackInFrontRightAfterLeavingItKeepsTheDeviceWarm) {
  configure_without_stun();
  StrandQuicExchange on_strand(exchange);
  // In front, gone and back before the service has run any of it.
  on_strand.pregather_request();
  on_strand.cool_endpoints();
  on_strand.pregather_request();
  // Gives up after 50 steps, 5 s of clock time, so a request that was lost fails the assertion
  // instead of looping forever.
  for (int step = 0; step < 50 && !exchange->warm(); ++step) {
    clock->advance(100ms);
    settle(context);
  }
  // The last request's gather is the one kept.
  ASSERT_TRUE(exchange->warm());
  const auto gathered_sets = capture.find("gathered a fresh QUIC endpoint set for the candidate exchange");
  ASSERT_FALSE(gathered_sets.empty());
  // How many sets were gathered on the way is left open. Only the last one has to have escaped the
  // cooling.
  EXPECT_EQ(gathered_sets.back().field("cooled"), "false");
}

TEST_F(QuicExchangeTest, ADialAfterAPreGatherTakesTheLeftOutRelayWithoutRebinding) {
  configure_without_stun();
  const auto warm = gathered(true, true, true);
  ASSERT_TRUE(warm);
  EXPECT_EQ(capture.find("pre-gathering without a TURN allocation; one is taken when a peer needs it").size(), 1u);
  EXPECT_TRUE(allocations->empty());
  clock->advance(5s);
  // Five seconds is inside the 20 s window, so the warm set is reused and only the IPv4 relay it
  // lacks is asked for. IPv6 is not wanted here and stays pending.
  const auto dialed = gathered(true, false, false);
  ASSERT_TRUE(dialed);
  EXPECT_EQ(*allocations, std::vector<std::string>{"IPv4"});
  EXPECT_EQ(binds(), 1u);
  EXPECT_EQ(*dialed, *warm);  // the same host endpoints; the refused relay added nothing
  auto patched = capture.find("took the TURN allocation a pre-gather left out");
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(patched[0].field("relayed"), "0");
  const auto after = exchange->warm();
  ASSERT_TRUE(after);
  // Cleared although the allocation was refused: the flag says that the relay has not been tried
  // yet, not that one is missing.
  EXPECT_FALSE(after->relay_pending_v4);
  EXPECT_TRUE(after->relay_pending_v6);
  // Adding the relay does not renew the set's age, which still counts from the pre-gather 5 s
  // earlier.
  EXPECT_EQ(after->gathered_at, clock->now() - 5s);
}

TEST_F(QuicExchangeTest, OnlyAChangedServerIsLoggedAndNeverTheCredentials) {
  const std::string line = "STUN/TURN configuration for QUIC candidate gathering changed";
  struct Case {
    const char* name;
    std::optional<StunTurnConfig> config;
    bool logged;
    std::string stored_credential;
  };
  const TurnCredentials first{"turn.test:3478", "user", "secret", {}, {}};
  TurnCredentials renewed = first;
  renewed.credential = "renewed";
  TurnCredentials moved = renewed;
  moved.turn_server = "turn2.test:3478";
  // The cases run in order on one service, each compared with what the one before it stored. A
  // configuration of none leaves the stored one in place, and new credentials replace the old ones
  // without a log line.
  const Case cases[] = {
      {"the first one", StunTurnConfig{first, "stun.test:3478"}, true, "secret"},
      {"none keeps it", std::nullopt, false, "secret"},
      {"new credentials alone", StunTurnConfig{renewed, "stun.test:3478"}, false, "renewed"},
      {"STUN dropped", StunTurnConfig{renewed, std::nullopt}, true, "renewed"},
      {"another TURN server", StunTurnConfig{moved, std::nullopt}, true, "renewed"},
  };
  for (const auto& each : cases) {
    capture.clear();
    exchange->set_ice_config(each.config);
    EXPECT_EQ(capture.find(line).size(), each.logged ? 1u : 0u) << each.name;
    ASSERT_TRUE(exchange->stun_turn()) << each.name;
    EXPECT_EQ(exchange->stun_turn()->relay.credential, each.stored_credential) << each.name;
  }
  capture.clear();
  // Both servers differ from the stored ones, so the line is certain to appear and its fields can
  // be searched. The capture is cleared first, so the scan covers the lines of this call alone.
  exchange->set_ice_config(StunTurnConfig{first, "stun.test:3478"});
  auto changed = capture.find(line);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].field("relay"), "turn.test:3478");
  EXPECT_EQ(changed[0].field("stun"), "stun.test:3478");
  for (const auto& record : capture.events()) {
    for (const auto& field : record.fields) EXPECT_EQ(field.second.find("secret"), std::string::npos);
  }
}

TEST_F(QuicExchangeTest, AFifthRetiredSetForgetsTheOldestStillBusyOne) {
  // The sets are retired at 0, 1, 2, 3 and 4 s, all within the 30 s grace, so none has been closed
  // when the fifth arrives. One has to be forgotten, which leaves four tracked.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(gathered(false, false, true));
    exchange->cool_endpoints();
    clock->advance(1s);
  }
  EXPECT_EQ(exchange->retired_tracked(), kRetiredSetsKept);
  auto forgotten = capture.find("forgetting the oldest retired QUIC endpoint set; too many are being tracked");
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_EQ(forgotten[0].field("open"), "0");
  // Past the grace, idle entries go without a line.
  clock->advance(30s);
  settle(context);
  ASSERT_TRUE(gathered(false, false, true));
  exchange->cool_endpoints();
  EXPECT_EQ(exchange->retired_tracked(), 1u);
  EXPECT_EQ(capture.find("forgetting the oldest retired QUIC endpoint set; too many are being tracked").size(), 1u);
}

}  // namespace
}  // namespace orb::mesh::testing
