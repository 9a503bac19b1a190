/*
 * Follows BLE advertisers from the first advertisement to the loss of the device. advertisement
 * tells the caller to start a resolve or that a known device was seen, resolve_finished turns the
 * read's result into a found device, and sweep reports devices not heard from for too long.
 * Resolve state and last-seen times have a mutex each, and the methods release one before taking
 * the other, so no lock order is needed.
 */
#include "discovery/ble/advertiser_table.h"

#include "orb/log/log.h"
#include "orb/mesh/discovery/ble/ble_address.h"
#include "orb/mesh/discovery/ble/identity_payload.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh::ble {

// A Known decision refreshes the last-seen time and a Start decision asks the caller for a
// resolve. With another decision both fields stay unset and there is nothing to do.
AdvertiserTable::Heard AdvertiserTable::advertisement(BleAddress address, Instant now) {
  AdvertiserOutcome outcome;
  {
    std::lock_guard lock(resolve_mutex_);
    outcome = ble_advertiser_decide(resolve_state_, address, now);
  }
  Heard heard;
  if (outcome.decision == AdvertiserDecision::Known) {
    {
      std::lock_guard lock(seen_mutex_);
      last_seen_.touch(outcome.device_id, now);
    }
    heard.seen = discovery_event::DeviceSeen{outcome.device_id};
  }
  heard.start_resolve = outcome.decision == AdvertiserDecision::Start;
  return heard;
}

std::optional<discovery_event::DeviceFound> AdvertiserTable::resolve_finished(BleAddress address,
                                                                              ResolveRead read,
                                                                              Instant now) {
  // Every return without a decoded payload goes through here first, so the resolve state learns
  // that this address's read has failed.
  const auto mark_failed = [&] {
    std::lock_guard lock(resolve_mutex_);
    ble_mark_failed(resolve_state_, address, now);
  };
  if (const auto* open = std::get_if<resolve_read::OpenFailed>(&read)) {
    log::debug(kBleLogTarget, "Linux BLE resolve failed", {{"error", open->error}});
    mark_failed();
    return std::nullopt;
  }
  if (std::holds_alternative<resolve_read::TimedOut>(read)) {
    const auto text = ble_address_text(address);
    log::debug(kBleLogTarget, "Linux BLE resolve timed out",
               {{"addr", text},
                {"timeout_ms", static_cast<std::uint64_t>(
                                   std::chrono::milliseconds(kResolveTimeLimit).count())}});
    mark_failed();
    return std::nullopt;
  }
  if (const auto* failed = std::get_if<resolve_read::Failed>(&read)) {
    log::debug(kBleLogTarget, "Linux BLE resolve failed", {{"error", failed->error}});
    mark_failed();
    return std::nullopt;
  }
  if (std::holds_alternative<resolve_read::Nothing>(read)) {
    mark_failed();
    return std::nullopt;
  }
  // std::get relies on the branches above having returned for the other results. A new alternative
  // in ResolveRead needs a branch of its own, or this throws.
  auto payload = identity_payload_decode(std::get<resolve_read::Bytes>(read).value);
  if (!payload) {
    const auto text = payload.error().display();
    log::warn(kBleLogTarget, "Linux BLE: bad identity payload", {{"error", text}});
    mark_failed();
    return std::nullopt;
  }
  {
    // Recorded before the check for a listed device, so a further address of the same device is
    // tied to its id as well.
    std::lock_guard lock(resolve_mutex_);
    ble_mark_resolved(resolve_state_, address, payload->id);
  }
  bool listed = false;
  {
    std::lock_guard lock(seen_mutex_);
    listed = last_seen_.touch(payload->id, now);
  }
  // The same device under another address, or a second advertiser claiming its id.
  if (listed) return std::nullopt;
  DiscoveredDevice device;
  device.id = payload->id;
  device.display_name = std::move(payload->display_name);
  device.public_key = std::move(payload->public_key);
  device.last_seen = now;
  device.quic = payload->quic;
  device.source = DeviceSource::Local;
  return discovery_event::DeviceFound{std::move(device)};
}

// The expired ids are collected first because the resolve sweep takes them as input. Wedged
// addresses are only logged, after the lock is released; the returned events cover just the
// expired devices.
std::vector<discovery_event::DeviceLost> AdvertiserTable::sweep(Instant now) {
  std::vector<proto::Uuid> expired;
  {
    std::lock_guard lock(seen_mutex_);
    expired = last_seen_.expire(now);
  }
  std::vector<BleAddress> wedged;
  {
    std::lock_guard lock(resolve_mutex_);
    wedged = ble_sweep_resolve_state(resolve_state_, now, expired, last_seen_.peer_timeout);
  }
  for (const BleAddress address : wedged) {
    const auto text = ble_address_text(address);
    log::debug(kBleLogTarget, "Linux BLE resolve wedged past its timeout", {{"addr", text}});
  }
  std::vector<discovery_event::DeviceLost> lost;
  lost.reserve(expired.size());
  for (const auto& id : expired) lost.push_back({id});
  return lost;
}

}  // namespace orb::mesh::ble
