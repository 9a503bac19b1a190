/*
 * Turns the system's flat list of addresses into one InterfaceInfo per interface that is up, can
 * multicast and is not loopback. Entries are grouped by interface index, then interfaces and
 * addresses are sorted, so the listing does not depend on the order the system reports. The family
 * tests on InterfaceInfo live here too; MulticastSockets::follow() uses them to decide which
 * groups to join.
 */
#include "mdns_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace orb::mesh::mdns {

bool InterfaceInfo::has_v4() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_v4(); });
}

bool InterfaceInfo::has_v6() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_v6(); });
}

std::optional<std::vector<InterfaceInfo>> multicast_interfaces() {
  ifaddrs* list = nullptr;
  // No value means the listing itself failed, which differs from an empty list of usable
  // interfaces.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceInfo> interfaces;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const unsigned index = ::if_nametoindex(entry->ifa_name);
    // Index 0 means the name no longer resolves, for instance because the interface vanished after
    // the listing was taken.
    if (index == 0) continue;
    // getifaddrs gives one entry per address, so an interface with three addresses is found again
    // on its second and third.
    auto interface = std::find_if(interfaces.begin(), interfaces.end(),
                                  [index](const auto& known) { return known.index == index; });
    if (interface == interfaces.end()) {
      interfaces.push_back({index, entry->ifa_name, {}});
      interface = interfaces.end() - 1;
    }
    if (family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
      interface->addresses.push_back(boost::asio::ip::address_v4(bytes));
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      boost::asio::ip::address_v6 address(bytes);
      // A link-local address is ambiguous without its interface, so the index becomes its scope.
      if (address.is_link_local()) address.scope_id(index);
      interface->addresses.push_back(address);
    }
  }
  ::freeifaddrs(list);
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  // InterfaceInfo compares its vectors element by element, so unsorted addresses could make an
  // unchanged interface look different.
  for (auto& interface : interfaces) {
    std::sort(interface.addresses.begin(), interface.addresses.end());
  }
  return interfaces;
}

}  // namespace orb::mesh::mdns
