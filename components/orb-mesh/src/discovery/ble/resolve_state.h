// The books the Bluetooth LE backend keeps per advertiser address and per device, so
// that each advertiser is read once while it keeps being heard, a failing one is read
// again only after a pause, a read that hangs is given up on, and a device nobody hears
// any more is reported lost once. Everything here is a plain value over a given `now`:
// the handlers call it under their own short lock and send events after unlocking.
//
// Addresses cost a sender nothing, so at most kMaxResolvesInFlight reads run at once;
// past that a new address is only noted as heard and is read when it advertises again
// after a slot has freed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "orb/mesh/discovery/ble/ble_address.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

namespace orb::mesh::ble {

using Instant = rt::Clock::time_point;

inline constexpr std::chrono::seconds kResolveTimeLimit{15};
inline constexpr std::chrono::seconds kResolveRetryPause{120};
inline constexpr std::chrono::seconds kSweepPeriod{3};
inline constexpr std::size_t kMaxResolvesInFlight = 8;

enum class AdvertiserDecision {
  Known,             // resolved: the device was heard again
  Start,             // a resolve was booked in flight; the caller starts it
  AlreadyResolving,  // a resolve of this address is running
  CoolingDown,       // the last resolve failed less than the pause ago
  TooManyResolving,  // every resolve slot is taken
};

struct AdvertiserOutcome {
  AdvertiserDecision decision;
  proto::Uuid device_id;  // set for Known
};

struct ResolveState {
  std::map<BleAddress, proto::Uuid> resolved;
  std::map<BleAddress, Instant> in_flight;
  std::map<BleAddress, Instant> failed;
  std::map<BleAddress, Instant> heard;
};

AdvertiserOutcome ble_advertiser_decide(ResolveState& state, BleAddress address, Instant now);
void ble_mark_failed(ResolveState& state, BleAddress address, Instant now);
void ble_mark_resolved(ResolveState& state, BleAddress address, const proto::Uuid& device_id);

// One sweep step: gives up on resolves running longer than the time limit (answered, to
// be logged once each), prunes pauses that are over, forgets the addresses of expired
// devices and of advertisers not heard for longer than `peer_timeout`.
std::vector<BleAddress> ble_sweep_resolve_state(ResolveState& state, Instant now,
                                                const std::vector<proto::Uuid>& expired_ids,
                                                rt::Clock::duration peer_timeout);

// When each device id was last seen over Bluetooth.
struct LastSeen {
  std::map<proto::Uuid, Instant> seen;
  rt::Clock::duration peer_timeout;

  // Sets the id's instant; true when the id was already there.
  bool touch(const proto::Uuid& device_id, Instant now);
  // Removes and answers the ids last seen more than `peer_timeout` before `now`.
  std::vector<proto::Uuid> expire(Instant now);
};

}  // namespace orb::mesh::ble
