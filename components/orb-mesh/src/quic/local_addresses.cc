/*
 * Works out which of this host's addresses to use for QUIC, best first. Interface addresses are
 * filtered and ranked by interface name and family, and a route probe supplies one address when
 * nothing is left. The test switches, read from the environment separately, are applied last, so
 * they also cover the probed address. Ranking and filtering take their inputs as arguments and do
 * no system calls of their own.
 */
#include "orb/mesh/quic/local_addresses.h"

#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace orb::mesh {
namespace {

using boost::asio::ip::address;

// Changes only A to Z, so the result does not depend on the locale.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool starts_with_any(const std::string& name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Rejects addresses of no use to another host without further context: loopback, unspecified and
// link-local.
bool usable(const address& ip) {
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    if (bytes[0] == 127) return false;
    if (ip.to_v4().is_unspecified()) return false;
    if (bytes[0] == 169 && bytes[1] == 254) return false;
    return true;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  const auto bytes = v6.to_bytes();
  // Link-local IPv6 is a ten-bit prefix, so only the top two bits of the second byte count: 0xbf &
  // 0xc0 is 0x80 and matches, 0xc0 does not.
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;
  return true;
}

}  // namespace

// Missing interface data is treated like an empty list, so both lead to the probe.
std::vector<address> local_addresses_rank(
    const std::optional<std::vector<InterfaceAddress>>& interfaces,
    const DefaultRouteProbe& probe) {
  struct Ranked {
    address ip;
    int rank_class;
  };
  std::vector<Ranked> records;
  if (interfaces) {
    for (const auto& record : *interfaces) {
      if (!usable(record.address)) continue;
      const std::string name = lower_ascii(record.name);
      if (starts_with_any(name, {"docker", "br-", "cni", "virbr", "vmnet", "veth", "flannel",
                                 "cali", "vboxnet"})) {
        continue;
      }
      const bool overlay = starts_with_any(
          name, {"tun", "tap", "wg", "proton", "utun", "ipsec", "ppp", "zt", "tailscale",
                 "ipv6leak"});
      // The class is 0 for plain IPv4, 1 for plain IPv6, 2 for overlay IPv4 and 3 for overlay
      // IPv6. An IPv6 address on "wg0" gets 2 + 1 = 3.
      const int family = record.address.is_v4() ? 0 : 1;
      records.push_back({record.address, (overlay ? 2 : 0) + family});
    }
  }
  const bool plain_v4 = std::any_of(records.begin(), records.end(),
                                    [](const Ranked& r) { return r.rank_class == 0; });
  const bool plain_v6 = std::any_of(records.begin(), records.end(),
                                    [](const Ranked& r) { return r.rank_class == 1; });
  // When plain addresses exist in just one family, overlay addresses of the other family go. With
  // plain IPv4 only, class 3 is dropped and class 2 stays; with both or neither, nothing is
  // dropped.
  if (plain_v4 != plain_v6) {
    const int dropped = plain_v4 ? 3 : 2;
    std::erase_if(records, [&](const Ranked& r) { return r.rank_class == dropped; });
  }
  // Stable, so addresses of one class keep the order the interfaces were listed in.
  std::stable_sort(records.begin(), records.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank_class < b.rank_class; });
  std::vector<address> ranked;
  for (const auto& record : records) {
    // Duplicates are removed after sorting, so an address found twice keeps its better place.
    if (std::find(ranked.begin(), ranked.end(), record.ip) == ranked.end()) {
      ranked.push_back(record.ip);
    }
  }
  if (ranked.empty() && probe) {
    if (auto fallback = probe()) ranked.push_back(*fallback);
  }
  return ranked;
}

std::vector<address> local_addresses_ranked() {
  return local_addresses_rank(list_interface_addresses(), default_route_probe);
}

// Connecting a UDP socket sends no packet; it makes the kernel pick a route and a source address,
// which getsockname then reads. Without a route connect fails and the result stays empty. IPv4
// only.
std::optional<address> default_route_probe() {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return std::nullopt;
  std::optional<address> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  remote.sin_addr.s_addr = htonl(0x01010101);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    const auto ip = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
    if (!ip.is_loopback() && !ip.is_unspecified()) result = ip;
  }
  ::close(socket);
  return result;
}

// The IPv4 test covers second bytes 64 to 127 after 100: 100 & 0xc0 is 64, while 128 & 0xc0 is
// 128. The IPv6 test compares a fixed 48-bit prefix.
bool local_address_in_overlay_range(const address& ip) {
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return bytes[0] == 100 && (bytes[1] & 0xc0) == 64;
  }
  const auto bytes = ip.to_v6().to_bytes();
  return bytes[0] == 0xfd && bytes[1] == 0x7a && bytes[2] == 0x11 && bytes[3] == 0x5c &&
         bytes[4] == 0xa1 && bytes[5] == 0xe0;
}

// Unset, empty and "0" mean off. Anything else is on, even "false".
bool local_address_switch_on(std::optional<std::string_view> value) {
  return value && !value->empty() && *value != "0";
}

LocalAddressSwitches local_address_switches_read() {
  const auto variable = [](const char* name) -> std::optional<std::string_view> {
    // The view points into the environment's own storage, so it is used at once and not kept.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
  };
  return LocalAddressSwitches{local_address_switch_on(variable("ORB_MESH_TEST_RELAY_ONLY")),
                              local_address_switch_on(variable("ORB_MESH_TEST_EXCLUDE_OVERLAY"))};
}

// relay_only wins and leaves no address. The overlay filter goes by address range, not interface
// name, and keeps the ranking.
std::vector<address> local_addresses_for_quic_from(std::vector<address> ranked,
                                                   const LocalAddressSwitches& switches) {
  if (switches.relay_only) return {};
  if (switches.exclude_overlay) std::erase_if(ranked, local_address_in_overlay_range);
  return ranked;
}

std::vector<address> local_addresses_for_quic(const LocalAddressSwitches& switches) {
  return local_addresses_for_quic_from(local_addresses_ranked(), switches);
}

}  // namespace orb::mesh
