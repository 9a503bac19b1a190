// The send pipeline is the sender's whole CPU cost per byte: read, hash, compress
// and seal. Measured over a 64 MiB file in the page cache with blocking pools of 1, 2
// and 4 threads, text-like data (compressed) and random data (not), both suites;
// beside hashing alone and sealing alone in the same run, for comparison. The
// counters give wall throughput and bytes per CPU-second of the whole process
// (the per-core figure).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orb/crypto/chunk_seal.h"
#include "orb/proto/blake3.h"
#include "orb/share/chunk/send_pipeline.h"

namespace {

using orb::crypto::CipherSuite;
using orb::share::Compression;

constexpr std::size_t kFileBytes = 64 << 20;
constexpr std::uint32_t kChunk = 262144;
const std::array<std::uint8_t, 32> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1};

std::vector<std::uint8_t> content(bool text) {
  std::vector<std::uint8_t> bytes(kFileBytes);
  if (text) {
    static constexpr std::string_view kWords =
        "a device sends a file to another over a byte stream, chunk after chunk; ";
    std::mt19937 generator(1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(kWords[(i + generator() % 3) % kWords.size()]);
    }
  } else {
    std::mt19937_64 generator(2);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t word = generator();
      std::memcpy(bytes.data() + i, &word, 8);
    }
  }
  return bytes;
}

// The file lives in /dev/shm when there is one, so the disk does not set the pace.
const std::filesystem::path& file_of(bool text) {
  static const auto folder = [] {
    const std::filesystem::path shm = "/dev/shm";
    auto base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    auto folder = base / ("send-pipeline-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
  }();
  static const std::filesystem::path paths[2] = {folder / "random", folder / "text"};
  const auto& path = paths[text ? 1 : 0];
  if (!std::filesystem::exists(path)) {
    const auto bytes = content(text);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  return path;
}

struct FileCleanup {
  ~FileCleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(file_of(false).parent_path(), ignored);
  }
} cleanup;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

boost::asio::awaitable<std::uint64_t> send_once(orb::share::SendPipelineParams params) {
  auto pipeline = co_await orb::share::send_pipeline_start(std::move(params));
  std::uint64_t bytes = 0;
  if (!pipeline) co_return 0;
  for (;;) {
    auto next = co_await orb::share::send_pipeline_next(*pipeline);
    if (!next || !*next) break;
    bytes += (*next)->plain_len;
  }
  co_await orb::share::send_pipeline_close(*pipeline);
  co_return bytes;
}

void pipeline(benchmark::State& state, bool text, CipherSuite suite) {
  const int threads = static_cast<int>(state.range(0));
  const auto& path = file_of(text);
  boost::asio::thread_pool blocking(threads);
  const double cpu_before = cpu_seconds();
  std::uint64_t total = 0;
  for (auto _ : state) {
    orb::share::SendPipelineParams params;
    params.path = path;
    params.file_size = kFileBytes;
    params.chunk_size = kChunk;
    params.compression = text ? Compression::Zstd : Compression::None;
    params.sealer = orb::share::chunk_sealer(suite, kKey, 0);
    params.blocking = &blocking;
    boost::asio::io_context context;
    auto done =
        boost::asio::co_spawn(context, send_once(std::move(params)), boost::asio::use_future);
    context.run();
    total += done.get();
  }
  const double cpu = cpu_seconds() - cpu_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["bytes_per_cpu_second"] = benchmark::Counter(cpu > 0 ? total / cpu : 0);
}

void hash_alone(benchmark::State& state) {
  const auto bytes = content(false);
  for (auto _ : state)
    benchmark::DoNotOptimize(orb::proto::blake3_hash(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void seal_alone(benchmark::State& state, CipherSuite suite) {
  auto bytes = content(false);
  bytes.resize(kChunk);
  bytes.reserve(kChunk + orb::crypto::kChunkTagLen);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    bytes.resize(kChunk);
    benchmark::DoNotOptimize(
        orb::crypto::aead_seal_in_place(suite, kKey, orb::crypto::ChunkPosition{0, seq++}, bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

BENCHMARK_CAPTURE(pipeline, random_aes, false, CipherSuite::Aes256Gcm)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(pipeline, random_chacha, false, CipherSuite::ChaCha20Poly1305)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(pipeline, text_zstd_aes, true, CipherSuite::Aes256Gcm)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(pipeline, text_zstd_chacha, true, CipherSuite::ChaCha20Poly1305)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(hash_alone)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seal_alone, aes, CipherSuite::Aes256Gcm);
BENCHMARK_CAPTURE(seal_alone, chacha, CipherSuite::ChaCha20Poly1305);

}  // namespace
