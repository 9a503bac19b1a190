// A folder in /dev/shm for one benchmark process, removed with everything in it when the
// process ends, and the random files the transfer benchmarks send.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace orb::bench {

// Declare it at namespace scope before anything that writes into it, so it outlives them.
struct BenchFolder {
  std::filesystem::path path;

  explicit BenchFolder(const std::string& name, const std::filesystem::path& base = "/dev/shm")
      : path(base / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// `size` bytes of a random stream seeded with `seed`.
inline void write_random(const std::filesystem::path& file, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::mt19937_64 generator(seed);
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block)
      word = generator();
    const auto take = std::min<std::uint64_t>(block.size() * 8, size - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
    written += take;
  }
}

}  // namespace orb::bench
