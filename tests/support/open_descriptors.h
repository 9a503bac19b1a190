// How many file descriptors this process has open, for tests that check a component
// leaves none behind (every socket of a cancelled dial closed, and so on).
#pragma once

#include <cstddef>
#include <filesystem>

namespace orb::test {

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

}  // namespace orb::test
