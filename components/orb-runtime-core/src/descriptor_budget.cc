#include "orb/rt/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace orb::rt {

DescriptorLimit descriptor_limit_raise() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  DescriptorLimit result{limit.rlim_cur, limit.rlim_cur};
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kDescriptorLimitCeiling);
  if (wanted <= limit.rlim_cur) return result;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) result.after = wanted;
  return result;
}

std::uint64_t descriptor_soft_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

std::uint64_t descriptor_reserve(std::uint64_t soft_limit) {
  // With a small table, peers get half of it.
  return std::min(kReservedDescriptors, soft_limit / 2);
}

bool descriptor_reserve_reached(int newest, std::uint64_t soft_limit) {
  if (newest < 0) return false;
  return static_cast<std::uint64_t>(newest) + descriptor_reserve(soft_limit) >= soft_limit;
}

}  // namespace orb::rt
