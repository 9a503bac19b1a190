// The process's file descriptors as a budget: the service raises its soft limit at start
// as far as the hard limit allows, and keeps a reserve below it for its own needs (the
// local socket's clients, the databases, the logs, the files of running transfers), which
// no peer's connection may take. The kernel hands out the lowest free descriptor, so a
// newly accepted socket's number tells how full the table is without counting it.
#pragma once

#include <cstdint>

namespace orb::rt {

// Descriptors below the soft limit that peers' connections never take.
inline constexpr std::uint64_t kReservedDescriptors = 256;
// The soft limit is raised no higher than this even when the hard limit allows more.
inline constexpr std::uint64_t kDescriptorLimitCeiling = 65536;

struct DescriptorLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// Raises the soft RLIMIT_NOFILE towards the hard one (at most kDescriptorLimitCeiling);
// the limits before and after (equal when nothing could be raised).
DescriptorLimit descriptor_limit_raise();

// The current soft RLIMIT_NOFILE.
std::uint64_t descriptor_soft_limit();

// The descriptors kept back from peers under `soft_limit`: kReservedDescriptors, or half
// the table when it is no larger than twice that.
std::uint64_t descriptor_reserve(std::uint64_t soft_limit = descriptor_soft_limit());

// Whether `newest` (a descriptor just opened for a peer) lies inside the reserve of a
// table whose soft limit is `soft_limit`, so the connection must be given up.
bool descriptor_reserve_reached(int newest, std::uint64_t soft_limit = descriptor_soft_limit());

}  // namespace orb::rt
