// The running program's own environment as an EnvironmentLookup (paths.h): a variable's
// value by name, none when it is not set. Each program's start hands it to the readers
// that take a lookup, so what they read stays testable with a lookup of the test's own.
#pragma once

#include <optional>
#include <string_view>

namespace orb::proto {

std::optional<std::string_view> process_environment_value(std::string_view name);

}  // namespace orb::proto
