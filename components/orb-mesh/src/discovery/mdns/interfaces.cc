/*
 * Groups the system's flat list of addresses into one entry per multicast-capable interface, and
 * tests whether a packet's source belongs to such an interface's link. The list is rebuilt from
 * nothing on each call and no state is kept here. The subnets gathered while grouping are what the
 * link test later compares against.
 */
#include "discovery/mdns/interfaces.h"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "orb/mesh/net/network_interfaces.h"

namespace orb::mesh::mdns {

bool InterfaceInfo::has_v4() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_v4(); });
}

bool InterfaceInfo::has_v6() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_v6(); });
}

namespace {

template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned prefix_length) {
  // Clamping keeps an oversized prefix inside the array. A prefix of 20 gives 2 whole bytes and
  // mask 0xf0, so third bytes 17 and 30 match (both 0x10) while 32 does not.
  const unsigned bits = std::min<unsigned>(prefix_length, N * 8);
  const unsigned whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  // Needed before the masked compare: with a full-length prefix, a[whole] would lie past the end.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool source_on_link(const InterfaceInfo& interface, const boost::asio::ip::address& source) {
  if (source.is_v6() && source.to_v6().is_link_local()) return true;
  return std::any_of(interface.subnets.begin(), interface.subnets.end(), [&](const Subnet& subnet) {
    // Families must agree before the conversions below, since to_v4() and to_v6() throw on the
    // other family.
    if (subnet.address.is_v4() != source.is_v4()) return false;
    if (source.is_v4()) {
      return same_prefix(subnet.address.to_v4().to_bytes(), source.to_v4().to_bytes(),
                         subnet.prefix_length);
    }
    return same_prefix(subnet.address.to_v6().to_bytes(), source.to_v6().to_bytes(),
                       subnet.prefix_length);
  });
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
      interfaces.push_back({entry.index, entry.name, {}, {}});
      // push_back may have moved the elements, so the iterator is taken afresh.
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
    interface->subnets.push_back({address, entry.prefix_length});
  }
  // Sorted output makes two reads comparable: Registry::set_interfaces compares address lists with
  // !=, where order counts.
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  for (auto& interface : interfaces) {
    std::sort(interface.addresses.begin(), interface.addresses.end());
    std::sort(interface.subnets.begin(), interface.subnets.end(),
              [](const Subnet& a, const Subnet& b) {
                return std::tie(a.address, a.prefix_length) < std::tie(b.address, b.prefix_length);
              });
  }
  return interfaces;
}

}  // namespace orb::mesh::mdns
