// More addresses for a device of the test LAN, and dead ones. An extra address goes on
// the device's lan0 like its own (IPv6 without duplicate detection, usable at once). A
// dead address is one the device believes is on the LAN, behind a permanent neighbour
// entry to a hardware address nobody has: every packet to it leaves on lan0 and is
// never answered, so a TCP connect to it neither succeeds nor is refused (its SYNs
// vanish) until the dialer gives up. Both stay inside the LAN's namespaces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/test_lan.h"

namespace orb::test {

// The hardware address of every dead neighbour: locally administered, never a device's.
inline constexpr std::string_view kDeadNeighbourMac = "02:00:00:de:ad:01";

// `address` with its prefix length ("198.18.1.20/15", "fd00::99/64") on the device's lan0.
tl::expected<void, std::string> add_device_address(const TestLan& lan, std::size_t device,
                                                   std::string_view address_with_prefix);

// Makes `address` (on the LAN's subnet, owned by nobody: "198.18.1.250", "fd00::dead")
// dead as seen from `device`. Gives the address back.
tl::expected<std::string, std::string> add_dead_address(const TestLan& lan, std::size_t device,
                                                        std::string_view address);

}  // namespace orb::test
