// Every wait in the test helpers is bounded, so a fault shows up as a failed
// assertion rather than a test that hangs until CTest gives up on it.
#pragma once

#include <chrono>

namespace orb::test {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

}  // namespace orb::test
