// The updater's unpacker on a 200 MiB release archive held in memory, beside
// `tar --zstd -x` of the same archive from a file, in one run. The archive holds eight
// files of 25 MiB of noise (the program "veltrino" at its top, the rest in lib/) (so it is as large as what it holds) and is made by the
// system's tar; both sides unpack into a fresh folder in /dev/shm, so the disk does not
// set the pace. Read the ratio of the two times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "orb/gui/updater/update_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 8;
constexpr std::size_t kFileBytes = 25u << 20;

struct Rig {
  fs::path folder;
  fs::path archive_file;
  std::string archive;
  std::string error;

  Rig() {
    folder = fs::path("/dev/shm") / ("veltrino-unpack-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "release" / "lib");
    std::mt19937_64 noise(57);
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < kFiles; ++i) {
      for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const auto word = noise();
        std::memcpy(bytes.data() + at, &word, 8);
      }
      const fs::path file = i == 0 ? folder / "release" / "veltrino" : folder / "release" / "lib" / ("part-" + std::to_string(i));
      std::ofstream(file, std::ios::binary) << bytes;
    }
    fs::permissions(folder / "release" / "veltrino", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    archive_file = folder / "veltrino.tar.zst";
    const std::string make = "tar --zstd -cf '" + archive_file.string() + "' -C '" + (folder / "release").string() + "' veltrino lib";
    if (std::system(make.c_str()) != 0) {
      error = "tar could not make the archive";
      return;
    }
    fs::remove_all(folder / "release");
    std::ifstream in(archive_file, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    archive = read.str();
  }
  ~Rig() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  static Rig& get() {
    static Rig rig;
    return rig;
  }
};

void per_archive(benchmark::State& state, const Rig& rig) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.archive.size()));
  state.counters["archive_mib"] = static_cast<double>(rig.archive.size()) / (1 << 20);
}

void BM_UpdaterUnpack(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const fs::path into = rig.folder / "unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    auto unpacked = orb::gui::updater::unpack_update_archive(rig.archive, into);
    if (!unpacked) {
      state.SkipWithError(unpacked.error().c_str());
      return;
    }
  }
  fs::remove_all(into);
  per_archive(state, rig);
}
BENCHMARK(BM_UpdaterUnpack)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_TarZstdExtract(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const fs::path into = rig.folder / "extracted";
  const std::string extract = "tar --zstd -xf '" + rig.archive_file.string() + "' -C '" + into.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(into);
    fs::create_directories(into);
    state.ResumeTiming();
    if (std::system(extract.c_str()) != 0) {
      state.SkipWithError("tar failed");
      return;
    }
  }
  fs::remove_all(into);
  per_archive(state, rig);
}
BENCHMARK(BM_TarZstdExtract)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
