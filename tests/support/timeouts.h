// Every wait in the test helpers is bounded, so a fault shows up as a failed
// assertion rather than a test that hangs until CTest gives up on it.
#pragma once

#include <chrono>

namespace orb::test {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// For a program run to its end (a --version, a --status): starting a sanitizer
// build of a large program on a loaded machine alone can take seconds.
inline constexpr std::chrono::milliseconds kProgramExitTimeout{30000};

}  // namespace orb::test
