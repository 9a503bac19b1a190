// What the responder's pure cores (the record cache, the browser, the registry of our
// own services) share: time as values the caller passes in, a source of random
// fractions the caller chooses (tests pass a fixed one), the interfaces as the socket
// edge sees them, and messages on their way out. The timings multicast DNS prescribes
// live here so every core uses the same ones.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orb/mesh/discovery/mdns/dns_message.h"

namespace orb::mesh::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// A random fraction in [0, 1).
using RandomUnit = std::function<double()>;

// One of an interface's subnets: an address of it and the prefix length.
struct Subnet {
  boost::asio::ip::address address;
  unsigned prefix_length = 0;
  friend bool operator==(const Subnet&, const Subnet&) = default;
};

// A multicast-capable interface that is up, with its addresses (IPv6 link-local ones
// with the interface as scope) and the subnets they lie in.
struct InterfaceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::vector<boost::asio::ip::address> addresses;
  std::vector<Subnet> subnets;

  bool has_v4() const;
  bool has_v6() const;
  friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
};

// A message to send on one interface: to the multicast group, or to one address when
// `unicast_to` is set (the querier of a unicast question or a legacy query).
struct OutgoingMessage {
  std::uint32_t interface_index = 0;
  std::optional<boost::asio::ip::udp::endpoint> unicast_to;
  DnsMessage message;
};

namespace timing {
using namespace std::chrono_literals;
inline constexpr int kProbeCount = 3;
inline constexpr Duration kProbeInterval = 250ms;
inline constexpr Duration kProbeFirstDelayMax = 250ms;
inline constexpr int kAnnouncementCount = 3;
inline constexpr Duration kAnnouncementInterval = 1s;
// A name unregistered this recently is ours still: registering it again skips probing.
inline constexpr Duration kRecentlyUnregistered = 10s;
// A goodbye, or a record replaced by a cache-flush answer, lingers this long.
inline constexpr Duration kRemovalGrace = 1s;
inline constexpr Duration kSharedAnswerDelayMin = 20ms;
inline constexpr Duration kSharedAnswerDelayMax = 120ms;
inline constexpr std::uint32_t kLegacyTtlMax = 10;
inline constexpr Duration kFirstQueryInterval = 1s;
inline constexpr Duration kBrowseQueryIntervalMax = std::chrono::minutes(60);
inline constexpr Duration kMissingRecordQueryIntervalMax = 60s;
// An unchanged instance is reported again no sooner than this after its last report.
inline constexpr Duration kRefreshReportMin = 1s;
}  // namespace timing

// `now + fraction of span`, rounded to the clock's resolution.
inline TimePoint time_after(TimePoint now, Duration span, double fraction) {
  return now + std::chrono::duration_cast<Duration>(span * fraction);
}

}  // namespace orb::mesh::mdns
