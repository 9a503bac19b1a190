// A folder in /dev/shm for one benchmark process, removed with everything in it when the
// process ends, and the random files the transfer benchmarks send.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// Mebibytes from the variable `name`, else `default_mib`, in bytes.
inline std::uint64_t mib_from_env(const char* name, std::uint64_t default_mib) {
  const char* mib = std::getenv(name);
  return (mib ? std::strtoull(mib, nullptr, 10) : default_mib) << 20;
}

// `folder`/`name` holding `size` random bytes from `seed`, written now.
inline std::filesystem::path random_file(const BenchFolder& folder, const std::string& name, std::uint64_t size,
                                         std::uint64_t seed) {
  auto file = folder.path / name;
  write_random(file, size, seed);
  return file;
}

}  // namespace orb::bench
