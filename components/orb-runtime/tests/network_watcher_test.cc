// Noticing interface changes: the comparison of listings, the 30-second rule, and the
// watcher task storing the change time on a started runtime.
#include "orb/runtime/network_watcher.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"
#include "orb/rt/task_handle.h"
#include "runtime_fixture.h"

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
using Listing = std::optional<std::vector<std::string>>;

// Follows an interface change from the listing to the stored time. NetworkChangeTracker compares
// each successful listing with the one before it, network_watch_task takes listings from a
// callable and writes the time of a change to the runtime's last_network_change, and
// instant_within_30s answers yes, no or unknown for an instant. The first two tests need no
// runtime; the last swaps the listing under a running task.
TEST(NetworkChangeTracker, OnlyADifferentSuccessfulListingIsAChange) {
  NetworkChangeTracker tracker;
  const Listing a = std::vector<std::string>{"eth0=10.0.0.2"};
  const Listing b = std::vector<std::string>{"eth0=10.0.0.3"};
  EXPECT_FALSE(tracker.observe(std::nullopt));  // a failed listing sets nothing
  EXPECT_FALSE(tracker.observe(a));             // the first one is the baseline
  EXPECT_FALSE(tracker.observe(a));
  EXPECT_FALSE(tracker.observe(std::nullopt));
  EXPECT_FALSE(tracker.observe(a));
  EXPECT_FALSE(tracker.observe(std::nullopt));
  EXPECT_TRUE(tracker.observe(b));  // a failure between two different listings: once
  EXPECT_FALSE(tracker.observe(b));
  // An empty list is a successful listing, unlike nullopt, so losing every interface counts as a
  // change.
  EXPECT_TRUE(tracker.observe(std::vector<std::string>{}));
}

TEST(InstantWithin30s, ComparesTheAgeWithThirtySeconds) {
  const auto now = rt::Clock::time_point{} + 1h;
  EXPECT_EQ(instant_within_30s(std::nullopt, now), std::nullopt);
  EXPECT_EQ(instant_within_30s(now - 29900ms, now), true);
  // The limit itself is outside: 29.9 s is recent, exactly 30 s is not. An instant ahead of now
  // has a negative age and counts as recent.
  EXPECT_EQ(instant_within_30s(now - 30s, now), false);
  EXPECT_EQ(instant_within_30s(now + 5s, now), true);
}

class NetworkWatcherTest : public RuntimeFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start_runtime()); }
};

TEST_F(NetworkWatcherTest, AChangedListingIsStoredAsTheLastNetworkChange) {
  auto listing = std::make_shared<Listing>(std::vector<std::string>{"eth0=10.0.0.2"});
  auto beat = watchdog_register(*runtime->watchdog, "network_under_test");
  // Reads through the shared pointer on each call, so replacing the listing below changes what the
  // running task sees next.
  auto lister = [listing] { return *listing; };
  auto task = rt::spawn(context.get_executor(), network_watch_task(runtime, beat, lister));
  log::ScopedCapture capture;
  advance(10s);
  EXPECT_EQ(*run(runtime->last_network_change.read()), std::nullopt);

  *listing = std::vector<std::string>{"eth0=10.0.0.2", "wg0=10.8.0.2"};
  advance(5s);
  const auto changed = *run(runtime->last_network_change.read());
  ASSERT_TRUE(changed.has_value());
  // The clock moved 5 s after the swap, so the stored time cannot be older than that.
  EXPECT_LE(clock->now() - *changed, 5s);
  const auto logged = capture.find("network interfaces changed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("interfaces"), "2");
  EXPECT_EQ(logged[0].target, "orb_runtime::network");
  task.abort();
  // Lets the aborted task unwind before TearDown stops the runtime it was given.
  settle();
}

}  // namespace
}  // namespace orb::runtime
