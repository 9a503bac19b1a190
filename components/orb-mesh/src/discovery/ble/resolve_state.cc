/*
 * Decides, for each advertisement heard, whether its address should be read now, and ages the
 * books behind that decision. ble_advertiser_decide books a slot in in_flight when it answers
 * Start; ble_mark_resolved or ble_mark_failed gives it back, and the sweep reclaims it if neither
 * comes in time. LastSeen keeps a separate table per device id. The functions take no lock, so
 * calls on the same state must be serialised by the caller.
 */
#include "discovery/ble/resolve_state.h"

#include <algorithm>

namespace orb::mesh::ble {
namespace {

// The pause is counted in whole seconds, so an address is read again at 120 s sharp.
bool pause_over(Instant failed_at, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - failed_at) >= kResolveRetryPause;
}

}  // namespace

AdvertiserOutcome ble_advertiser_decide(ResolveState& state, BleAddress address, Instant now) {
  // Noted before any verdict, since the sweep forgets a resolved address once its heard time is
  // too old.
  state.heard[address] = now;
  if (auto known = state.resolved.find(address); known != state.resolved.end()) {
    return {AdvertiserDecision::Known, known->second};
  }
  // The pause is tested here as well, so a retry need not wait for the sweep to prune the entry.
  if (auto failure = state.failed.find(address);
      failure != state.failed.end() && !pause_over(failure->second, now)) {
    return {AdvertiserDecision::CoolingDown, {}};
  }
  // Tested before the slot count, so with all 8 slots taken an address being read still gets
  // AlreadyResolving, not TooManyResolving.
  if (state.in_flight.contains(address)) return {AdvertiserDecision::AlreadyResolving, {}};
  if (state.in_flight.size() >= kMaxResolvesInFlight) return {AdvertiserDecision::TooManyResolving, {}};
  state.in_flight[address] = now;
  return {AdvertiserDecision::Start, {}};
}

void ble_mark_failed(ResolveState& state, BleAddress address, Instant now) {
  state.in_flight.erase(address);
  state.failed[address] = now;
}

// An older failed entry may stay behind. While the address is resolved it has no effect, because
// ble_advertiser_decide looks in resolved first, and the sweep prunes it later.
void ble_mark_resolved(ResolveState& state, BleAddress address, const proto::Uuid& device_id) {
  state.in_flight.erase(address);
  state.resolved[address] = device_id;
}

std::vector<BleAddress> ble_sweep_resolve_state(ResolveState& state, Instant now,
                                                const std::vector<proto::Uuid>& expired_ids,
                                                rt::Clock::duration peer_timeout) {
  std::vector<BleAddress> wedged;
  for (auto it = state.in_flight.begin(); it != state.in_flight.end();) {
    // Strictly longer: a read at exactly 15 s is kept. The retry pause then counts from this
    // sweep, not from the start of the read.
    if (now - it->second > kResolveTimeLimit) {
      wedged.push_back(it->first);
      state.failed[it->first] = now;
      it = state.in_flight.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(state.failed, [&](const auto& entry) { return pause_over(entry.second, now); });
  if (!expired_ids.empty()) {
    // Several addresses can map to one device id, and all of them are forgotten together.
    std::erase_if(state.resolved, [&](const auto& entry) {
      return std::find(expired_ids.begin(), expired_ids.end(), entry.second) != expired_ids.end();
    });
  }
  for (auto it = state.heard.begin(); it != state.heard.end();) {
    if (now - it->second > peer_timeout) {
      state.resolved.erase(it->first);
      it = state.heard.erase(it);
    } else {
      ++it;
    }
  }
  return wedged;
}

bool LastSeen::touch(const proto::Uuid& device_id, Instant now) {
  // insert_or_assign answers true for a new entry, hence the negation. The instant is replaced in
  // both cases.
  return !seen.insert_or_assign(device_id, now).second;
}

std::vector<proto::Uuid> LastSeen::expire(Instant now) {
  std::vector<proto::Uuid> expired;
  for (auto it = seen.begin(); it != seen.end();) {
    // Removing the id as it is reported means a later call does not report it again unless touch
    // brings it back.
    if (now - it->second > peer_timeout) {
      expired.push_back(it->first);
      it = seen.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

}  // namespace orb::mesh::ble
