// Punch-backs for one offer: which endpoints each one takes within the worker's one
// budget of 32 dials, and the worker following a feed of endpoints until it closes or
// its 3.7 s pass. The endpoints here have no QUIC endpoint behind them (their dials fail
// at once), so nothing is sent.
#include "orb/mesh/candidates/punch_back.h"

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

// Only the local address and one candidate are filled in, and the kind of that candidate is all
// that marks an entry as relayed.
std::shared_ptr<const BoundEndpoint> entry(const std::string& local, bool relayed = false) {
  auto made = std::make_shared<BoundEndpoint>();
  made->local = *socket_address_parse(local);
  made->candidates.push_back({made->local, relayed ? QuicCandidateKind::Relayed : QuicCandidateKind::Host});
  return made;
}

// A count of 0 gives an empty list, which the budget cases use on purpose.
std::vector<Candidate> targets(int count) {
  std::vector<Candidate> list;
  for (int i = 1; i <= count; ++i) {
    list.push_back({*socket_address_parse("198.19.7." + std::to_string(i) + ":40600"), QuicCandidateKind::ServerReflexive});
  }
  return list;
}

std::vector<std::shared_ptr<const BoundEndpoint>> host_entries(int first, int count) {
  std::vector<std::shared_ptr<const BoundEndpoint>> list;
  for (int i = first; i < first + count; ++i) list.push_back(entry("198.18.0." + std::to_string(i) + ":50000"));
  return list;
}

const proto::Uuid kPeer = proto::uuid_new_v4();

PunchBackDialConfig dial_config(std::shared_ptr<rt::Clock> clock) {
  return PunchBackDialConfig{quic_test_key(), std::nullopt, std::move(clock)};
}

// A punch-back costs its endpoints times its targets, and that product is charged to the budget of
// 32. Endpoints are taken only as far as the dials left can pay for them.
TEST(PunchBackBuild, EachPunchBackTakesNewUnrelayedEndpointsWithinTheDialsLeft) {
  const auto config = dial_config(std::make_shared<rt::SteadyClock>());
  // The field dials_used is the running total after the step, not the step's own cost: 3 endpoints
  // at 5 targets make 15, and one more endpoint makes 20.
  struct Step {
    std::vector<std::shared_ptr<const BoundEndpoint>> endpoints;
    std::size_t chosen;
    std::uint64_t dials_used;
  };
  struct Case {
    const char* name;
    int targets;
    std::vector<Step> steps;
  };
  const auto three = host_entries(1, 3);
  // The copy shares the three entries of the first step, so the second step offers the very same
  // objects plus one new.
  auto three_and_one = three;
  three_and_one.push_back(entry("198.18.0.4:50000"));
  // With 40 targets a single endpoint would cost more than 32 dials, so none is taken and nothing
  // is charged. With no targets the limit is worked out as if there were one, so 32 of 40
  // endpoints are taken, yet 32 times 0 charges nothing. In the last case 16 endpoints at 2
  // targets use up all 32, and four new ones get none.
  const Case cases[] = {
      {"5 targets, 3 endpoints, then the same 3 and one new", 5, {{three, 3, 15}, {three_and_one, 1, 20}}},
      {"40 targets", 40, {{three, 0, 0}}},
      {"no target counts as one", 0, {{host_entries(1, 40), 32, 0}}},
      {"relayed endpoints are never taken", 1,
       {{{entry("198.19.0.9:3000", true), entry("198.18.0.1:50000")}, 1, 1}}},
      {"the budget spent", 2, {{host_entries(1, 16), 16, 32}, {host_entries(20, 4), 0, 32}}},
  };
  for (const auto& each : cases) {
    // One budget lasts through all steps of a case. It is the only state the calls share, so it
    // carries both the dials spent and which endpoints were already taken.
    PunchBackBudget budget;
    for (std::size_t i = 0; i < each.steps.size(); ++i) {
      const auto& step = each.steps[i];
      const auto punch = punch_back_build(step.endpoints, targets(each.targets), config, kPeer, 2, budget);
      EXPECT_EQ(punch.endpoints.size(), step.chosen) << each.name << " step " << i;
      EXPECT_EQ(budget.dials_used, step.dials_used) << each.name << " step " << i;
      for (const auto& chosen : punch.endpoints) EXPECT_FALSE(chosen->relayed()) << each.name;
    }
  }
  // Only the new endpoint of the second set is taken.
  PunchBackBudget budget;
  (void)punch_back_build(three, targets(5), config, kPeer, 2, budget);
  const auto second = punch_back_build(three_and_one, targets(5), config, kPeer, 2, budget);
  ASSERT_EQ(second.endpoints.size(), 1u);
  EXPECT_EQ(socket_address_text(second.endpoints[0]->local), "198.18.0.4:50000");
}

class PunchBackFollow : public ::testing::Test {
 protected:
  // A worker may still be sleeping on the manual clock, which nothing advances any more; it is
  // woken and run to its end while the context and the capture exist.
  void TearDown() override {
    clock->abort_sleepers();
    settle(context);
  }

  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Clock::time_point{1000s});
  log::ScopedCapture capture;
};

TEST_F(PunchBackFollow, EveryFeedItemIsOnePunchBackAndTheWorkerEndsWhenTheFeedCloses) {
  // The receiver goes to the worker and the test keeps the sender, so the feed stays open for as
  // long as the sender lives.
  auto [sender, receiver] = rt::unbounded_queue<EndpointFeed>();
  auto worker = start(context, punch_back_select(std::move(receiver), kPeer, targets(1), dial_config(clock), 1));
  settle(context);
  const auto first = entry("198.18.0.1:50000");
  ASSERT_TRUE(sender.send(endpoint_feed::Bound{first}));
  settle(context);
  auto set = std::make_shared<std::vector<std::shared_ptr<const BoundEndpoint>>>();
  set->push_back(first);
  set->push_back(entry("198.18.0.2:50000"));
  set->push_back(entry("198.19.0.9:3000", true));
  ASSERT_TRUE(sender.send(endpoint_feed::HostEndpoints{set}));
  // Offering the first endpoint again leaves nothing new to take, which logs the "not punching
  // back" line instead of a third punch-back.
  ASSERT_TRUE(sender.send(endpoint_feed::Bound{first}));
  settle(context);
  EXPECT_FALSE(worker->done);
  { auto closing = std::move(sender); }
  // The sender was moved into the block above and destroyed at its closing brace, which closes the
  // feed; the worker notices once the context runs.
  settle(context);
  ASSERT_TRUE(worker->done);
  // The result is true when the feed closed and false when the time ran out, as the next test
  // shows.
  EXPECT_TRUE(*worker->value);
  auto punching = capture.find("punching back to open this device's NAT for an offering peer");
  ASSERT_EQ(punching.size(), 2u);
  EXPECT_EQ(punching[0].field("endpoints"), "1");
  EXPECT_EQ(punching[1].field("endpoints"), "1");
  EXPECT_EQ(punching[0].field("budget_ms"), "700");
  EXPECT_EQ(capture.find("not punching back: no endpoint of this device's is both new and unrelayed").size(), 1u);
  // One failure for each punch-back started, as neither entry has a QUIC endpoint to dial from.
  EXPECT_EQ(capture.find("a punch-back failed before its budget ran out").size(), 2u);
}

TEST_F(PunchBackFollow, AFeedThatStaysOpenIsDroppedAfterThreePointSevenSeconds) {
  auto [sender, receiver] = rt::unbounded_queue<EndpointFeed>();
  auto worker = start(context, punch_back_select(std::move(receiver), kPeer, targets(1), dial_config(clock), 1));
  // The worker has to reach its wait before the clock moves, or its 3.7 s would be counted from a
  // later start.
  settle(context);
  // Stopping 1 ms short and then adding that 1 ms pins the limit to exactly 3700 ms. The sender
  // stays in scope throughout, so the feed cannot be what ends the worker.
  clock->advance(3699ms);
  settle(context);
  EXPECT_FALSE(worker->done);
  clock->advance(1ms);
  settle(context);
  ASSERT_TRUE(worker->done);
  EXPECT_FALSE(*worker->value);
  auto line = capture.find("a punch-back that was following a gather ran out of time; dropping it");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("budget_ms"), "3700");
  EXPECT_EQ(line[0].field("peer"), proto::uuid_to_string(kPeer));
}

}  // namespace
}  // namespace orb::mesh::testing
