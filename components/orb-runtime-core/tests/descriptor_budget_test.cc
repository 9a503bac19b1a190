// The descriptor budget on this process's own limits: the reserve refuses a descriptor
// exactly from the first number inside it, and a raise never lowers the limit nor goes
// past the hard one or the ceiling.
#include "orb/rt/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace orb::rt {
namespace {

TEST(DescriptorBudget, TheReserveStartsExactlyBelowTheSoftLimit) {
  struct Case {
    int newest;
    std::uint64_t soft;
    bool reached;
  };
  const Case cases[] = {
      {1024 - 257, 1024, false},  // the last descriptor peers may have
      {1024 - 256, 1024, true},   // the first of the reserve
      {1023, 1024, true},        {65536 - 257, 65536, false}, {65536 - 256, 65536, true},
      {63, 128, false},  // a limit smaller than the reserve keeps half of it
      {64, 128, true},           {-1, 1024, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(descriptor_reserve_reached(c.newest, c.soft), c.reached)
        << c.newest << " of " << c.soft;
  }
}

TEST(DescriptorBudget, TheReserveIsHalfOfASmallTable) {
  struct Case {
    std::uint64_t soft;
    std::uint64_t reserve;
  };
  const Case cases[] = {{65536, 256}, {1024, 256}, {512, 256}, {511, 255}, {128, 64}, {1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(descriptor_reserve(c.soft), c.reserve) << c.soft;
  }
}

TEST(DescriptorBudget, ARaiseGoesUpToTheHardLimitOrTheCeilingAndNeverDown) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const DescriptorLimit raised = descriptor_limit_raise();
  EXPECT_EQ(raised.before, lowered.rlim_cur);
  EXPECT_EQ(raised.after, std::max<std::uint64_t>(
                              lowered.rlim_cur,
                              std::min<std::uint64_t>(original.rlim_max, kDescriptorLimitCeiling)));
  EXPECT_EQ(descriptor_soft_limit(), raised.after);
  const DescriptorLimit again = descriptor_limit_raise();
  EXPECT_EQ(again.before, again.after);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace orb::rt
