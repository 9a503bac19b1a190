// Interface listing through getifaddrs, and the overlay and fingerprint rules.
#include "orb/mesh/net/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orb::mesh {
namespace {

// Entries must be lower case, because names are lowered before the comparison. The hyphen in "br-"
// matters: it matches "br-1a2b" but not a plain bridge such as "br0".
constexpr std::array<std::string_view, 15> kOverlayPrefixes = {
    "tun",       "tap",    "wg",   "proton", "utun",  "ipsec", "ppp",     "zt",
    "tailscale", "docker", "veth", "br-",    "virbr", "vmnet", "ipv6leak"};

bool is_link_local_or_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254);
  }
  const auto v6 = address.to_v6();
  return v6.is_loopback() || v6.is_link_local();
}

unsigned netmask_prefix_length(const sockaddr* netmask) {
  if (netmask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (netmask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    size = 4;
  } else if (netmask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr);
    size = 16;
  }
  unsigned length = 0;
  for (std::size_t at = 0; at < size; ++at)
    length += static_cast<unsigned>(__builtin_popcount(bytes[at]));
  return length;
}

}  // namespace

// Returns one element per address, so an interface with two addresses appears twice under the same
// name. No value means the listing failed.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> interfaces;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, and the family check below would then
    // dereference null.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
      interfaces.push_back({entry->ifa_name, boost::asio::ip::address_v4(bytes),
                            ::if_nametoindex(entry->ifa_name), entry->ifa_flags,
                            netmask_prefix_length(entry->ifa_netmask)});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      // The scope is kept so that link-local addresses on different interfaces stay distinct.
      interfaces.push_back({entry->ifa_name, boost::asio::ip::address_v6(bytes, v6->sin6_scope_id),
                            ::if_nametoindex(entry->ifa_name), entry->ifa_flags,
                            netmask_prefix_length(entry->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

bool is_overlay_interface_name(std::string_view name) {
  if (name.empty()) return false;
  std::string lowered(name);
  // Lowers ASCII letters only, independent of the locale, so "TUN0" is matched as "tun0".
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::any_of(kOverlayPrefixes.begin(), kOverlayPrefixes.end(),
                     [&](std::string_view prefix) { return lowered.starts_with(prefix); });
}

// Both conditions must hold for the same entry: a "tun0" with only an fe80:: address does not
// count, and neither does a routable address on "eth0".
bool overlay_address_present(const std::vector<InterfaceAddress>& interfaces) {
  return std::any_of(interfaces.begin(), interfaces.end(), [](const InterfaceAddress& entry) {
    return is_overlay_interface_name(entry.name) && !is_link_local_or_loopback(entry.address);
  });
}

// No value means the interfaces could not be listed, so callers must not read it as "no overlay".
std::optional<bool> overlay_interface_present() {
  auto interfaces = list_interface_addresses();
  if (!interfaces) return std::nullopt;
  return overlay_address_present(*interfaces);
}

std::vector<std::string> interface_fingerprint(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> texts;
  for (const auto& entry : interfaces) {
    // Link-local addresses are kept here, unlike in the overlay test, so a change in one alters
    // the fingerprint.
    if (entry.address.is_unspecified() || entry.address.is_loopback()) continue;
    if (entry.address.is_v4() && entry.address.to_v4().to_bytes()[0] == 127) continue;
    texts.push_back(entry.name + "=" + entry.address.to_string());
  }
  std::sort(texts.begin(), texts.end());
  // std::unique only drops neighbouring duplicates, so it depends on the sort before it.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// Passes a failed listing on as no value, since an empty list would look like a host that lost its
// addresses.
std::optional<std::vector<std::string>> local_interface_list() {
  auto interfaces = list_interface_addresses();
  if (!interfaces) return std::nullopt;
  return interface_fingerprint(*interfaces);
}

}  // namespace orb::mesh
