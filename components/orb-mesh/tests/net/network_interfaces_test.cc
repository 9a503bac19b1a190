// The overlay-interface rules and the address fingerprint, over given interface lists,
// plus one real listing of this machine's interfaces.
#include "orb/mesh/net/network_interfaces.h"

#include <gtest/gtest.h>

namespace orb::mesh {
namespace {

// make_address throws on malformed text, so a mistyped literal fails the test instead of yielding
// some other address.
InterfaceAddress entry(std::string name, const char* address) {
  return {std::move(name), boost::asio::ip::make_address(address)};
}

TEST(OverlayInterfaceName, MatchesThePrefixesCaseInsensitively) {
  for (const auto* name :
       {"TAILSCALE0", "wg0", "utun3", "br-1a2b", "vEthernet", "docker0", "tun0", "ppp0", "zt7",
        "virbr0", "vmnet8", "proton0", "ipsec0", "ipv6leak", "tap1"}) {
    EXPECT_TRUE(is_overlay_interface_name(name)) << name;
  }
  // Near misses: "bridge0" lacks the dash of "br-", "w" and "wlan0" stop short of "wg", and the
  // empty name matches nothing.
  for (const auto* name : {"eth0", "w", "", "lo", "enp3s0", "wlan0", "bridge0"}) {
    EXPECT_FALSE(is_overlay_interface_name(name)) << name;
  }
}

TEST(OverlayAddressPresent, OnlyRoutableAddressesOfOverlaysCount) {
  // Name and address must qualify in the same entry. The overlay names here carry link-local or
  // loopback addresses, and the one routable address sits on eth0, so the answer is false.
  EXPECT_FALSE(overlay_address_present({entry("tun0", "169.254.3.4"), entry("tun0", "fe80::1"),
                                        entry("wg0", "127.0.0.2"), entry("wg0", "::1"),
                                        entry("eth0", "192.168.1.5")}));
  EXPECT_TRUE(overlay_address_present({entry("eth0", "192.168.1.5"), entry("wg0", "10.8.0.2")}));
  EXPECT_TRUE(overlay_address_present({entry("tailscale0", "fd7a:115c:a1e0::1")}));
  EXPECT_FALSE(overlay_address_present({}));
}

TEST(InterfaceFingerprint, IsSortedWithoutRepeatsOrLoopback) {
  const auto first = interface_fingerprint({entry("wlan0", "192.168.1.5"), entry("lo", "127.0.0.1"),
                                            entry("lo", "::1"), entry("eth0", "10.0.0.2"),
                                            entry("eth0", "0.0.0.0"), entry("eth0", "10.0.0.2"),
                                            entry("eth0", "fe80::2")});
  EXPECT_EQ(first,
            (std::vector<std::string>{"eth0=10.0.0.2", "eth0=fe80::2", "wlan0=192.168.1.5"}));
  // Listing order must not matter, or the same network would look changed.
  const auto reordered = interface_fingerprint(
      {entry("eth0", "fe80::2"), entry("wlan0", "192.168.1.5"), entry("eth0", "10.0.0.2")});
  EXPECT_EQ(reordered, first);
}

TEST(LocalInterfaceList, ListsThisMachine) {
  const auto listed = local_interface_list();
  ASSERT_TRUE(listed.has_value());
  // The contents depend on the machine, so the test checks properties that hold for any list,
  // including an empty one.
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
  for (const auto& text : *listed)
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace orb::mesh
