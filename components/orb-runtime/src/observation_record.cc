// Retention of the recent-observation record.
#include "orb/runtime/observation_record.h"

#include <algorithm>

namespace orb::runtime {
namespace {

using namespace std::chrono_literals;

// now minus the stamp, 0 for a stamp in the future.
rt::Clock::duration age_of(rt::Clock::time_point stamp, rt::Clock::time_point now) {
  return stamp > now ? rt::Clock::duration::zero() : now - stamp;
}

}  // namespace

void timed_map_prune_600s(ObservationMap& map, rt::Clock::time_point now) {
  // An entry aged exactly 600 s stays.
  std::erase_if(map, [now](const auto& entry) { return age_of(entry.second.at, now) > 600s; });
}

// Removes flagged entries up to and including 120 s old; unflagged ones and older ones survive.
void timed_map_erase_within_120s(ObservationMap& map, rt::Clock::time_point now) {
  std::erase_if(map, [now](const auto& entry) {
    return entry.second.flag && age_of(entry.second.at, now) <= 120s;
  });
}

// The two parts have different lifetimes: devices 600 s, loss stamps 120 s. Callers prune before
// they look, so a non-empty stamp list means a local loss within the last 120 s.
void prune_observation_record(ObservationRecord& record, rt::Clock::time_point now) {
  timed_map_prune_600s(record.devices, now);
  std::erase_if(record.observations,
                [now](rt::Clock::time_point stamp) { return age_of(stamp, now) > 120s; });
}

}  // namespace orb::runtime
