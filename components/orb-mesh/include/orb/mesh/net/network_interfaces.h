// Looks at this machine's network interfaces: whether an overlay network (a VPN, a
// tunnel, a container bridge) holds a routable address, which the failure diagnosis
// mentions, and a stable fingerprint of the machine's addresses, which the network
// watcher compares from one check to the next. Listing the interfaces can fail; both
// operations then say "unknown" rather than guess.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::mesh {

struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
  unsigned index = 0;  // the interface's index; 0 when the system did not give one
  unsigned flags = 0;  // IFF_UP, IFF_MULTICAST, IFF_LOOPBACK, ...
  unsigned prefix_length = 0;  // of the address's subnet, from its netmask
};

// The system's interfaces, one entry per address (IPv4 and IPv6); none when they cannot
// be listed.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses();

// Whether the ASCII-lower-cased name begins with an overlay prefix ("tun", "wg",
// "tailscale", "docker", "veth", "br-", ...); the empty name never does.
bool is_overlay_interface_name(std::string_view name);

// Whether an overlay interface holds an address other than loopback and link-local.
bool overlay_address_present(const std::vector<InterfaceAddress>& interfaces);
// The same for the system's interfaces; none when they cannot be listed.
std::optional<bool> overlay_interface_present();

// "name=address" for every address but the unspecified and loopback ones, sorted
// byte-wise without repeats.
std::vector<std::string> interface_fingerprint(const std::vector<InterfaceAddress>& interfaces);
// The same for the system's interfaces; none when they cannot be listed.
std::optional<std::vector<std::string>> local_interface_list();

}  // namespace orb::mesh
