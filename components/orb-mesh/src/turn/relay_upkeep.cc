/*
 * Decides when to refresh, when to send keepalives and which peers keep permissions. Time and
 * state come from the caller: no function here reads a clock.
 */
#include "orb/mesh/turn/relay_upkeep.h"

#include <algorithm>

namespace orb::mesh {

std::string_view relay_carrier_label(RelayCarrierKind carrier) {
  return carrier == RelayCarrierKind::Tls ? "tls" : "udp";
}

rt::Clock::duration turn_refresh_period(std::uint32_t lifetime_seconds, rt::Clock::duration cap) {
  // Half the lifetime, so 600 seconds gives 300; widening to 64 bits keeps the product from
  // wrapping. The cap is applied last and wins over the floor.
  const auto half = std::chrono::duration_cast<rt::Clock::duration>(
      std::chrono::milliseconds{std::uint64_t{lifetime_seconds} * 500});
  return std::min<rt::Clock::duration>(std::max<rt::Clock::duration>(half, kRelayRefreshFloor),
                                       cap);
}

std::optional<rt::Clock::duration> turn_keepalive_period(RelayCarrierKind carrier,
                                                         rt::Clock::duration refresh_period) {
  if (carrier == RelayCarrierKind::Tls) return std::nullopt;
  return std::min<rt::Clock::duration>(refresh_period, kRelayKeepaliveCap);
}

std::set<RelayPeer> turn_traffic_carried(RelayTraffic& traffic, rt::Clock::time_point now) {
  // Entries stamped at or after now stay.
  std::erase_if(traffic, [now](const auto& entry) {
    return now > entry.second && now - entry.second >= kRelayTrafficWindow;
  });
  std::set<RelayPeer> carried;
  for (const auto& entry : traffic) carried.insert(entry.first);
  return carried;
}

std::vector<RelayPeer> turn_permissions_keep(std::set<RelayPeer>& permitted,
                                             const std::set<RelayPeer>& carried) {
  std::erase_if(permitted, [&carried](const RelayPeer& peer) { return !carried.contains(peer); });
  return {permitted.begin(), permitted.end()};
}

// Fires only when the count has not moved since the last call: with baseline 5 and 8 sent, the
// first call returns false and stores 8, the next returns true.
bool turn_keepalive_due(RelayKeepalive& keepalive, std::uint64_t sent_so_far) {
  if (sent_so_far != keepalive.baseline) {
    keepalive.baseline = sent_so_far;
    return false;
  }
  return true;
}

}  // namespace orb::mesh
