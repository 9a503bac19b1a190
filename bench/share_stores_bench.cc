// The share module's stores and offer preparation at the sizes a busy transfer reaches:
// checkpoint upserts from many tasks through the writer thread (tmpfs and disk) against
// one transaction per upsert, a lookup queued behind them, and preparing the offers of a
// 10,000-file folder against a bare stat and 64 KiB read per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "orb/identity/sqlite_connection.h"
#include "orb/share/transfer/file_offer.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/transfer/selection_walk.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::share;

// Measures two pairs of workloads whose counters can be set side by side: upserts_per_s for queued
// against single-transaction upserts, and files_per_s for offer preparation against plain file
// reads. The database benchmarks create a fresh ScratchDir in each iteration with the clock
// paused, on the medium that base_for picks from their first argument. The file benchmarks share
// one MixedFolder, which is built by whichever of them runs first and kept until the process
// exits.
constexpr int kProducers = 8;
// Should stay a multiple of kProducers: each thread runs kUpserts / kProducers = 12,500 rounds,
// while the reported rate counts kUpserts in full, so a remainder would inflate it.
constexpr int kUpserts = 100000;

// Owns a uniquely named directory under the given base and removes it with its contents on
// destruction. Anything holding files open in it should be declared after it, so that it is
// destroyed first.
class ScratchDir {
 public:
  explicit ScratchDir(const char* base) {
    std::string pattern = std::string(base) + "/veltrino-bench-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, hence the mutable string, which holds the real name
    // only once the call has succeeded. A failure leaves the path empty.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the process if it left a destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Zero selects tmpfs and any other value the disk directory, matching the "disk" argument name of
// the benchmarks.
const char* base_for(int64_t medium) {
  return medium == 0 ? "/dev/shm" : "/var/tmp";
}

orb::proto::Uuid id_of(std::uint32_t n) {
  orb::proto::Uuid id{};
  // Lowest byte first: n = 258 gives bytes 2, 1, 0, 0, so different n always give different ids.
  for (int i = 0; i < 4; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // This and the next assignment set the version 4 and variant bits of a standard UUID.
  id.bytes[6] = 0x40;
  id.bytes[8] = 0x80;
  return id;
}

// 100,000 upserts from 8 threads into the store; the time runs until a lookup queued
// after the last of them is answered, which is also reported on its own.
void writer_upserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir(base_for(state.range(0)));
    auto store = resume_state_open(dir.path() / "transfer_state.db");
    if (!store) {
      state.SkipWithError(store.error().display().c_str());
      return;
    }
    state.ResumeTiming();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&store, p] {
        for (int i = 0; i < kUpserts / kProducers; ++i) {
          // Names repeat every 64 rounds and the id is fixed per thread, so the 100,000 upserts
          // touch only 8 * 64 = 512 distinct pairs of id and name, each about 195 times.
          const ResumeKey key{"file-" + std::to_string(i % 64), id_of(p), 1 << 20};
          (void)resume_state_enqueue_upsert(*store, id_of(static_cast<std::uint32_t>(p)), key,
                                            static_cast<std::uint64_t>(i), "/save/file", "/save", 4,
                                            262144);
        }
      });
    }
    for (auto& producer : producers)
      producer.join();
    // Taken once every producer has finished queueing, so lookup_ms covers the wait behind
    // whatever is still queued, not the queueing itself.
    const auto asked = std::chrono::steady_clock::now();
    boost::asio::io_context context;
    // Only schedules the lookup, which starts inside context.run(). The key is one that producer 0
    // wrote, last at i = 12481 (195 * 64 + 1).
    auto answer =
        boost::asio::co_spawn(context, resume_state_lookup_by_transfer(*store, id_of(0), "file-1"),
                              boost::asio::use_future);
    context.run();
    // The future is ready once run() has returned, so get() doesn't block here, but it rethrows an
    // exception that escaped the lookup.
    benchmark::DoNotOptimize(answer.get());
    state.counters["lookup_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    state.PauseTiming();
    // Runs off the clock and before the scratch directory goes away at the end of the iteration.
    resume_state_shutdown(*store);
    state.ResumeTiming();
  }
  state.counters["upserts_per_s"] =
      benchmark::Counter(static_cast<double>(kUpserts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Wall time is needed because the work happens on other threads, which the default CPU time of the
// main thread would miss.
BENCHMARK(writer_upserts)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("disk")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same statement, one transaction (and one sync) per upsert, from one thread.
void one_transaction_each(benchmark::State& state) {
  // The upsert count comes from the second argument, so the tmpfs and disk runs can differ in
  // length and still compare by rate.
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir(base_for(state.range(0)));
    auto opened = orb::identity::SqliteConnection::open(dir.path() / "transfer_state.db",
                                                        std::chrono::milliseconds(5000));
    if (!opened) {
      state.SkipWithError("open failed");
      return;
    }
    auto& db = **opened;
    (void)db.execute_batch(
        "CREATE TABLE transfer_state_v9 (transfer_id TEXT NOT NULL, sender_device_id TEXT NOT "
        "NULL, file_key TEXT NOT NULL, file_size INTEGER NOT NULL, bytes_confirmed INTEGER NOT "
        "NULL, file_path TEXT NOT NULL, save_dir TEXT, total_chunks INTEGER NOT NULL, "
        "chunk_size INTEGER NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (transfer_id, "
        "file_key))");
    state.ResumeTiming();
    // No explicit transaction is opened, so SQLite commits each run() on its own. With a constant
    // transfer_id and 64 file names, the primary key keeps the table at 64 rows at most, and later
    // rounds replace existing ones.
    for (int i = 0; i < count; ++i) {
      auto statement = db.prepare_cached(
          "INSERT OR REPLACE INTO transfer_state_v9 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "?10)");
      statement->bind_text(1, "00000000-0000-4000-8000-000000000000");
      statement->bind_text(2, "00000000-0000-4000-8000-000000000001");
      statement->bind_text(3, "file-" + std::to_string(i % 64));
      statement->bind_int64(4, 1 << 20);
      statement->bind_int64(5, i);
      statement->bind_text(6, "/save/file");
      statement->bind_text(7, "/save");
      statement->bind_int64(8, 4);
      statement->bind_int64(9, 262144);
      statement->bind_int64(10, 1);
      benchmark::DoNotOptimize(statement->run());
    }
  }
  state.counters["upserts_per_s"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// On disk each commit syncs, so fewer upserts give the rate in a sensible time.
BENCHMARK(one_transaction_each)
    ->Args({0, 100000})
    ->Args({1, 2000})
    ->ArgNames({"disk", "n"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 10,000 files: text, noise, already-compressed and images, 1 to 200 KiB, in 100 folders.
class MixedFolder {
 public:
  MixedFolder() : dir_("/dev/shm") {
    std::vector<char> text(200 * 1024);
    // The phrase is 18 characters long with its trailing space, so the modulus repeats it without
    // reaching the terminating null.
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = "lorem ipsum dolor "[i % 18];
    std::vector<char> noise(200 * 1024);
    // A fixed seed makes the noise identical in every run, so results stay comparable.
    std::uint32_t x = 12345;
    for (auto& c : noise) {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte, since the low bits of such a generator modulo 2^32 repeat after short
      // periods.
      c = static_cast<char>(x >> 24);
    }
    const char* extensions[] = {".txt", ".bin", ".zip", ".jpg"};
    for (int i = 0; i < 10000; ++i) {
      const fs::path folder = dir_.path() / "mixed" / ("d" + std::to_string(i % 100));
      fs::create_directories(folder);
      // As 100 is a multiple of 4, each folder holds a single kind: d1 receives files 1, 101, 201
      // and so on, all .bin. The .zip and .jpg files contain the same noise as .bin and differ
      // only in extension.
      const int kind = i % 4;
      // Spreads sizes from 1,024 to at most 204,799 bytes, within the 204,800-byte buffers: i = 1
      // gives 8,943 and i = 100 gives 181,596. The product stays below the int limit for i up to
      // 9,999.
      const std::size_t size = 1024 + static_cast<std::size_t>(i * 7919) % (199 * 1024);
      std::ofstream out(folder / ("f" + std::to_string(i) + extensions[kind]), std::ios::binary);
      out.write(kind == 0 ? text.data() : noise.data(), static_cast<std::streamsize>(size));
    }
  }
  fs::path root() const { return dir_.path() / "mixed"; }

 private:
  ScratchDir dir_;
};

// Built on the first call, so runs that filter out both file benchmarks never write the 10,000
// files. Callers make that call before their timed loop.
MixedFolder& mixed_folder() {
  static MixedFolder folder;
  return folder;
}

void offer_preparation(benchmark::State& state) {
  const fs::path selection[] = {mixed_folder().root()};
  for (auto _ : state) {
    // The selection is expanded again in every iteration, so walking the folder tree is part of
    // the measured time.
    auto files = expand_selection_to_files(selection);
    for (const auto& file : *files) {
      benchmark::DoNotOptimize(prepare_file_offer_blocking(file.path, 262144));
    }
  }
  // The literal has to match the number of files the MixedFolder constructor writes.
  state.counters["files_per_s"] = benchmark::Counter(
      10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(offer_preparation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one stat and one 64 KiB read per file of the same folder.
void stat_and_read(benchmark::State& state) {
  // Paths are collected before timing starts, so this floor leaves out the folder walk that
  // offer_preparation pays for.
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(mixed_folder().root())) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    for (const auto& path : paths) {
      struct stat metadata {};
      ::stat(path.c_str(), &metadata);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // Files up to 64 KiB are read whole, larger ones only at their start.
      benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
      ::close(fd);
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(
      static_cast<double>(paths.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(stat_and_read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
