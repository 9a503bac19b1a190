/*
 * Checks that only strict version texts parse and that parsed versions are ordered by SemVer
 * precedence, read from the sign of semver_compare.
 */
#include "orb/gui/updater/semver.h"

#include <gtest/gtest.h>

namespace orb::gui::updater {
namespace {

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each precedes the next.
  const std::vector<std::string> ordered = {
      "0.1.4",       "0.1.5",         "0.1.6-alpha",  "0.1.6-alpha.1", "0.1.6-alpha.beta", "0.1.6-beta",
      "0.1.6-beta.2", "0.1.6-beta.11", "0.1.6-rc.1", "0.1.6",         "0.1.10",           "0.2.0",
      "1.0.0",       "10.0.0"};
  // Neighbours are compared in both directions, so the sign must flip with the arguments. beta.2
  // before beta.11 shows that numeric identifiers compare as numbers; as text, 11 would come
  // first.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    SCOPED_TRACE(ordered[i] + " < " + ordered[i + 1]);
    const auto lower = semver_parse(ordered[i]);
    const auto higher = semver_parse(ordered[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_LT(semver_compare(*lower, *higher), 0);
    EXPECT_GT(semver_compare(*higher, *lower), 0);
  }
  // Build metadata after the plus sign takes no part in precedence.
  EXPECT_EQ(semver_compare(*semver_parse("0.1.6+build.5"), *semver_parse("0.1.6")), 0);
}

TEST(SemVer, OnlyStrictVersionsRead) {
  // The last text's major number is above the largest 64-bit value, so it must be refused, not
  // wrapped.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+", " 1.2.3", "1.2.3 ", "1.2.x", "1.2.3-é",
                           "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(semver_parse(text));
  }
  for (const char* text : {"0.0.0", "1.2.3-0", "1.2.3-x-y.7", "1.2.3+meta-1.2", "1.2.3-rc.1+b"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(semver_parse(text));
  }
}

}  // namespace
}  // namespace orb::gui::updater
