// The receiver's CPU cost per byte without the network: a 64 MiB file's chunks, sealed
// (and zstd-compressed for text-like data) as a sender would, are copied into pool
// buffers as the frame reader would fill them, opened by the receive pipeline on the
// reader's own thread, then hashed and written in order to a file in tmpfs.
// Beside it in the same run: BLAKE3 alone over the same bytes. The counters give wall
// throughput and bytes per CPU-second of the whole process (the per-core figure).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <random>

#include "orb/proto/blake3.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/share/chunk/chunk_open.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/chunk/receive_pipeline.h"
#include "orb/share/chunk/send_pipeline.h"

namespace {

using orb::crypto::CipherSuite;
using orb::share::ByteBuffer;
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

// The chunks as they arrive on the wire.
const std::vector<ByteBuffer>& wire_chunks(bool text) {
  static std::vector<ByteBuffer> made[2];
  auto& chunks = made[text ? 1 : 0];
  if (chunks.empty()) {
    const auto bytes = content(text);
    auto seal = orb::share::chunk_sealer(CipherSuite::ChaCha20Poly1305, kKey, 0);
    for (std::size_t at = 0, seq = 0; at < bytes.size(); at += kChunk, ++seq) {
      ByteBuffer chunk;
      const std::span<const std::uint8_t> plain(bytes.data() + at, kChunk);
      if (text) {
        (void)orb::share::zstd_compress_level3(Compression::Zstd, plain, chunk);
      } else {
        chunk.assign(plain.begin(), plain.end());
      }
      (void)(*seal)(seq, chunk);
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

std::filesystem::path target_path() {
  const std::filesystem::path shm = "/dev/shm";
  auto base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
  return base / ("receive-pipeline-bench-" + std::to_string(::getpid()));
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

boost::asio::awaitable<std::uint64_t> submit_all(orb::share::ReceivePipelineSubmitter submitter,
                                                 std::shared_ptr<orb::share::ChunkBufferPool> pool,
                                                 const std::vector<ByteBuffer>* chunks) {
  for (std::size_t seq = 0; seq < chunks->size(); ++seq) {
    auto buffer = orb::share::chunk_buffer_pool_take(pool);
    buffer.bytes().assign((*chunks)[seq].begin(), (*chunks)[seq].end());
    if (!co_await orb::share::recv_pipeline_task(submitter, seq, std::move(buffer))) co_return 0;
  }
  co_return chunks->size();
}

boost::asio::awaitable<std::uint64_t> write_all_chunks(orb::share::ReceivePipelineConsumer consumer,
                                                       int fd) {
  orb::proto::Blake3Hasher hasher;
  std::uint64_t bytes = 0;
  for (;;) {
    auto next = co_await orb::share::recv_pipeline_finish(consumer);
    if (!next || !*next) break;
    auto& chunk = (*next)->buffer;
    hasher.update(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    bytes += chunk.size();
  }
  benchmark::DoNotOptimize(hasher.finalize());
  co_return bytes;
}

boost::asio::awaitable<std::uint64_t> receive_once(bool text, int fd) {
  const std::size_t depth = 4;
  auto pool = orb::share::ChunkBufferPool::create(depth + 2, kChunk + 128, 2 * (kChunk + 128));
  orb::share::ChunkOpener opener;
  opener.pool = pool;
  opener.cipher = orb::share::ChunkCipher{CipherSuite::ChaCha20Poly1305, kKey};
  opener.compression = text ? Compression::Zstd : Compression::None;
  opener.chunk_size = kChunk;
  opener.file_size = kFileBytes;
  auto [submitter, consumer] =
      orb::share::receive_pipeline_new(depth, orb::share::chunk_open_fn(opener));
  auto [submitted, written] = co_await orb::rt::join(
      submit_all(std::move(submitter), pool, &wire_chunks(text)),
      write_all_chunks(std::move(consumer), fd));
  benchmark::DoNotOptimize(submitted);
  co_return written;
}

void pipeline(benchmark::State& state, bool text) {
  (void)wire_chunks(text);
  const auto path = target_path();
  const double cpu_before = cpu_seconds();
  std::uint64_t total = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    boost::asio::io_context context;
    auto done = boost::asio::co_spawn(context, receive_once(text, fd),
                                      boost::asio::use_future);
    context.run();
    total += done.get();
    ::close(fd);
  }
  const double cpu = cpu_seconds() - cpu_before;
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["bytes_per_cpu_second"] = benchmark::Counter(cpu > 0 ? total / cpu : 0);
}

void hash_alone(benchmark::State& state) {
  const auto bytes = content(false);
  for (auto _ : state) benchmark::DoNotOptimize(orb::proto::blake3_hash(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(pipeline, random_chacha, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(pipeline, text_zstd_chacha, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hash_alone)->Unit(benchmark::kMillisecond);

}  // namespace
