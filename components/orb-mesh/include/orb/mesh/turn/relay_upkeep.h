// What keeps an allocation open, as values: the refresh period the granted lifetime
// gives, the NAT keepalive period, which bindings and permissions one refresh cycle
// renews and which lapse, what a refused renewal changes, and when an idle socket sends
// its keepalive. The tasks that run these on the clock only carry out what they decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "orb/mesh/turn/relay_channel_table.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

inline constexpr std::chrono::seconds kRelayRefreshCap{240};
inline constexpr std::chrono::seconds kRelayRefreshFloor{5};
inline constexpr std::chrono::seconds kRelayKeepaliveCap{15};
inline constexpr std::chrono::seconds kRelayTrafficWindow{900};

enum class RelayCarrierKind : std::uint8_t { Udp, Tls };

// "udp", "tls".
std::string_view relay_carrier_label(RelayCarrierKind carrier);

// Half the granted lifetime (601 s gives 300.5 s), at least 5 s, at most `cap`.
rt::Clock::duration turn_refresh_period(std::uint32_t lifetime_seconds,
                                        rt::Clock::duration cap = kRelayRefreshCap);

// min(refresh period, 15 s) on UDP; none on TLS, whose connection needs no NAT keepalive.
std::optional<rt::Clock::duration> turn_keepalive_period(RelayCarrierKind carrier,
                                                         rt::Clock::duration refresh_period);

// When each peer's latest relayed datagram arrived.
using RelayTraffic = std::map<RelayPeer, rt::Clock::time_point>;

// One refresh cycle in three steps, each on one table under that table's own lock:
// traffic 900 s old or older is forgotten and the rest names the carried peers
// (turn_traffic_carried); confirmed bindings of peers not carried lapse
// (turn_channel_retire_idle); bare permissions of peers not carried are dropped and the
// rest are renewed (turn_permissions_keep). A bound peer is out of the permission set,
// so its ChannelBind alone renews it, which refreshes the relay's permission too.
std::set<RelayPeer> turn_traffic_carried(RelayTraffic& traffic, rt::Clock::time_point now);
std::vector<RelayPeer> turn_permissions_keep(std::set<RelayPeer>& permitted,
                                             const std::set<RelayPeer>& carried);

// The keepalive's memory between ticks: how many messages the socket had sent at the
// last tick on which it had sent something.
struct RelayKeepalive {
  std::uint64_t baseline = 0;
};

// Whether this tick sends a Binding indication: only when nothing was sent since the
// baseline. A socket that sent moves the baseline; an idle one keeps it, so it sends
// one indication per period.
bool turn_keepalive_due(RelayKeepalive& keepalive, std::uint64_t sent_so_far);

}  // namespace orb::mesh
