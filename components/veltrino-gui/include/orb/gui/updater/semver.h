// Release versions in the SemVer 2.0 form "1.2.3", "1.2.3-rc.1", "1.2.3+build": read
// strictly (no leading zeros, no "v", no blanks) and ordered by its precedence rules,
// build metadata ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::gui::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
};

std::optional<SemVer> semver_parse(std::string_view text);
// Negative, zero or positive as `a` precedes, equals or follows `b`.
int semver_compare(const SemVer& a, const SemVer& b);

}  // namespace orb::gui::updater
