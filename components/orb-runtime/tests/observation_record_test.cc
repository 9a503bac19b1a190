// Retention of the recent-observation record at its limits.
#include "orb/runtime/observation_record.h"

#include <gtest/gtest.h>

#include "test_ids.h"

namespace orb::runtime {
namespace {

using testing::id_of;
using namespace std::chrono_literals;

// Calls the pruning functions with a fixed now, so that a limit can be hit exactly and missed by
// one nanosecond. One function drops map entries by age, one drops flagged recent entries, and
// prune_observation_record trims both the stamps and the devices of a record. The hour added here
// keeps the past stamps after the clock's epoch.
const rt::Clock::time_point kNow = rt::Clock::time_point{} + 1h;

TEST(ObservationRecord, MapEntriesLiveSixHundredSecondsInclusive) {
  ObservationMap map{{id_of(1), {kNow - 600s, false}},
                     {id_of(2), {kNow - 600s - 1ns, false}},
                     {id_of(3), {kNow + 5s, false}}};
  timed_map_prune_600s(map, kNow);
  EXPECT_TRUE(map.contains(id_of(1)));
  EXPECT_FALSE(map.contains(id_of(2)));
  EXPECT_TRUE(map.contains(id_of(3)));
}

TEST(ObservationRecord, FlaggedEntriesWithinTwoMinutesAreErased) {
  // Id 2 is one nanosecond too old and id 3 lacks the flag, so both stay; id 4, stamped ahead of
  // now, goes.
  ObservationMap map{{id_of(1), {kNow - 120s, true}},
                     {id_of(2), {kNow - 120s - 1ns, true}},
                     {id_of(3), {kNow - 1s, false}},
                     {id_of(4), {kNow + 1s, true}}};
  timed_map_erase_within_120s(map, kNow);
  EXPECT_FALSE(map.contains(id_of(1)));
  EXPECT_TRUE(map.contains(id_of(2)));
  EXPECT_TRUE(map.contains(id_of(3)));
  EXPECT_FALSE(map.contains(id_of(4)));
}

TEST(ObservationRecord, PruningKeepsRecentStampsInTheirOrder) {
  ObservationRecord record;
  // Deliberately unsorted: the stamps aged 200 s and 121 s go, and those aged 10, 120 and 1 s keep
  // their places.
  record.observations = {kNow - 200s, kNow - 10s, kNow - 121s, kNow - 120s, kNow - 1s};
  record.devices = {{id_of(1), {kNow - 601s, false}}, {id_of(2), {kNow - 599s, false}}};
  prune_observation_record(record, kNow);
  EXPECT_EQ(record.observations,
            (std::vector<rt::Clock::time_point>{kNow - 10s, kNow - 120s, kNow - 1s}));
  EXPECT_EQ(record.devices.size(), 1u);
  EXPECT_TRUE(record.devices.contains(id_of(2)));

  ObservationRecord empty;
  prune_observation_record(empty, kNow);
  EXPECT_TRUE(empty.observations.empty());
}

}  // namespace
}  // namespace orb::runtime
