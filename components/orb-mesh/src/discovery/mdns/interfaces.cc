#include "discovery/mdns/interfaces.h"

#include <net/if.h>

#include <algorithm>

#include "orb/mesh/net/network_interfaces.h"

namespace orb::mesh::mdns {

bool InterfaceInfo::has_v4() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_v4(); });
}

bool InterfaceInfo::has_v6() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_v6(); });
}

std::optional<std::vector<InterfaceInfo>> multicast_interfaces() {
  auto listed = list_interface_addresses();
  if (!listed) return std::nullopt;
  std::vector<InterfaceInfo> interfaces;
  for (auto& entry : *listed) {
    const unsigned flags = entry.flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    if (entry.index == 0) continue;
    auto interface = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&](const auto& known) { return known.index == entry.index; });
    if (interface == interfaces.end()) {
      interfaces.push_back({entry.index, entry.name, {}});
      interface = interfaces.end() - 1;
    }
    auto address = entry.address;
    if (address.is_v6()) {
      // Only a link-local address needs its interface to be usable.
      auto v6 = address.to_v6();
      v6.scope_id(v6.is_link_local() ? entry.index : 0);
      address = v6;
    }
    interface->addresses.push_back(address);
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  for (auto& interface : interfaces) {
    std::sort(interface.addresses.begin(), interface.addresses.end());
  }
  return interfaces;
}

}  // namespace orb::mesh::mdns
