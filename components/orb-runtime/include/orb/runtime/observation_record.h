// The recent-observation record: time stamps of recent discovery events and, per
// device, when it was last recorded and a flag the discovery loop keeps. The failure
// diagnosis reads it to tell how long ago a peer that is no longer listed was seen.
// Retention is fixed: map entries live 600 s, list stamps 120 s (an entry exactly at
// the limit stays). Callers hold the record's write lock; nothing here locks.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

namespace orb::runtime {

struct ObservedDevice {
  rt::Clock::time_point at{};
  bool flag = false;
  bool operator==(const ObservedDevice&) const = default;
};

using ObservationMap = std::map<proto::Uuid, ObservedDevice>;

struct ObservationRecord {
  std::vector<rt::Clock::time_point> observations;
  ObservationMap devices;
};

// Removes every entry older than 600 s.
void timed_map_prune_600s(ObservationMap& map, rt::Clock::time_point now);
// Removes every flagged entry at most 120 s old.
void timed_map_erase_within_120s(ObservationMap& map, rt::Clock::time_point now);
// The map pruned to 600 s, the list to 120 s (survivors keep their order).
void prune_observation_record(ObservationRecord& record, rt::Clock::time_point now);

}  // namespace orb::runtime
