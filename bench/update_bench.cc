// The updater on a 200 MiB release archive (eight files of 25 MiB of noise, the program
// "veltrino" at its top, the rest in lib/, so the archive is as large as what it holds,
// made by the system's tar), each part beside the system's own tool in one run:
//   download: our checker fetching the signed archive from an HTTPS test server on
//     loopback (certificate from the test CA) into memory and verifying its minisign
//     signature, paired round by round with curl fetching the same URL to /dev/null;
//     counters: the medians and checker_over_curl, the ratio of the medians;
//   unpack: the unpacker on the archive held in memory beside `tar --zstd -x` of the same
//     archive from a file, both into a fresh folder in /dev/shm, so the disk does not set
//     the pace; read the ratio of the two times;
//   the program's memory: the real program on a test desktop on a test-LAN device
//     downloads the release from a host there and holds it ready; its peak RSS (VmHWM)
//     once it logs "update ready", beside its peak when started the same way with the
//     updater off. Needs root (it builds network namespaces); nothing leaves them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orb/gui/updater/update_checker.h"
#include "orb/gui/updater/update_files.h"
#include "process_figures.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/status_notifier_watcher.h"
#include "support/test_lan.h"
#include "updater/release_host.h"
#include "updater/release_signer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orb::test::GuiProcess;
using orb::test::TestDesktop;

constexpr int kDownloadRounds = 5;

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

// The archive signed by a key of the bench's own, served with its manifest over HTTPS on
// loopback, and a checker that trusts the host's test CA and was offered the release.
struct DownloadRig {
  orb::gui::updater::ReleaseSigner signer;
  orb::gui::updater::ReleaseHost host;
  std::string signature;
  fs::path ca_file;
  std::optional<orb::gui::updater::UpdateChecker> checker;
  orb::gui::updater::UpdateRelease release;
  std::string error;

  explicit DownloadRig(const Rig& rig) {
    signature = signer.sign(rig.archive, orb::gui::updater::update_trusted_comment("0.1.6"));
    host.serve({orb::gui::updater::manifest_for("0.1.6", host.url("/veltrino.tar.zst"), rig.archive.size(), signature),
                rig.archive});
    const std::string ca = host.server->authority().ca_certificate_pem;
    ca_file = rig.folder / "test-ca.pem";
    std::ofstream(ca_file) << ca;
    auto made = orb::gui::updater::UpdateChecker::create({host.url("/latest.json"), signer.pubkey(), {ca}});
    if (!made) {
      error = made.error();
      return;
    }
    checker.emplace(std::move(*made));
    auto offered = checker->check("0.1.5");
    if (!offered || !*offered) {
      error = offered ? "the host offered nothing newer" : offered.error();
      return;
    }
    release = **offered;
  }
  static DownloadRig& get(const Rig& rig) {
    static DownloadRig download(rig);
    return download;
  }
};

// The archive and its host, or none once the benchmark is skipped with the reason.
DownloadRig* download_rig(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return nullptr;
  }
  auto& download = DownloadRig::get(rig);
  if (!download.error.empty()) {
    state.SkipWithError(download.error.c_str());
    return nullptr;
  }
  return &download;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_CheckerDownloadBesideCurl(benchmark::State& state) {
  auto* rig_download = download_rig(state);
  if (rig_download == nullptr) return;
  auto& download = *rig_download;
  const auto& rig = Rig::get();
  const std::string curl = "curl -sS --fail --cacert '" + download.ca_file.string() + "' -o /dev/null '" +
                           download.release.url + "'";
  std::vector<double> ours;
  std::vector<double> theirs;
  std::string failure;
  const auto run_ours = [&] {
    const auto start = Clock::now();
    auto bytes = download.checker->download(download.release);
    ours.push_back(seconds_since(start));
    if (!bytes) failure = bytes.error();
    else if ((*bytes)->size() != rig.archive.size()) failure = "the checker handed on a short archive";
  };
  const auto run_curl = [&] {
    const auto start = Clock::now();
    if (std::system(curl.c_str()) != 0) failure = "curl failed";
    theirs.push_back(seconds_since(start));
  };
  for (auto _ : state) {
    // Paired rounds, each side first in every other one.
    for (int round = 0; round < kDownloadRounds && failure.empty(); ++round) {
      if (round % 2 == 0) {
        run_ours();
        run_curl();
      } else {
        run_curl();
        run_ours();
      }
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(orb::bench::median(ours));
  }
  const double mib = static_cast<double>(rig.archive.size()) / (1 << 20);
  const double checker = orb::bench::median(ours), plain = orb::bench::median(theirs);
  state.counters["archive_mib"] = mib;
  state.counters["checker_median_ms"] = checker * 1000;
  state.counters["curl_median_ms"] = plain * 1000;
  state.counters["checker_over_curl"] = plain > 0 ? checker / plain : 0;
  state.counters["checker_mib_per_s"] = checker > 0 ? mib / checker : 0;
  state.counters["curl_mib_per_s"] = plain > 0 ? mib / plain : 0;
}
BENCHMARK(BM_CheckerDownloadBesideCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Device A of a one-device test LAN: the test desktop with the panel's watcher, the
// release host at 198.18.0.11 serving the signed archive, and an install root holding
// 0.1.5 (this build's program) with current pointing at it.
struct ProgramRig {
  // Declared first: the programs on the LAN keep its namespaces alive.
  std::optional<orb::test::TestLan> lan;
  std::unique_ptr<TestDesktop> desktop;
  std::unique_ptr<orb::gui::updater::ReleaseHost> host;
  std::unique_ptr<orb::test::StatusNotifierWatcher> watcher;
  fs::path root;
  fs::path data;
  fs::path ca_file;
  std::string pubkey;
  std::string error;

  bool start(const Rig& rig, const DownloadRig& download) {
    auto created = orb::test::TestLan::create(1);
    if (!created) return fail("test LAN: " + created.error());
    lan.emplace(std::move(*created));
    auto started = TestDesktop::start(lan->netns_path(1));
    if (!started) return fail("test desktop: " + started.error());
    desktop = std::move(*started);
    host = std::make_unique<orb::gui::updater::ReleaseHost>(std::vector<std::string>{"198.18.0.11"});
    auto port = host->server->listen_in_namespace(lan->netns_path(1), 0, "198.18.0.11");
    if (!port) return fail("release host: " + port.error());
    host->base_url = "https://198.18.0.11:" + std::to_string(*port);
    host->serve({orb::gui::updater::manifest_for("0.1.6", host->url("/veltrino.tar.zst"), rig.archive.size(),
                                                 download.signature),
                 rig.archive});
    pubkey = download.signer.pubkey();
    ca_file = desktop->folder() / "test-ca.pem";
    std::ofstream(ca_file) << host->server->authority().ca_certificate_pem;
    root = desktop->folder() / "install";
    orb::test::place_program(VELTRINO_GUI_PATH, root / "versions" / "0.1.5");
    fs::create_directory_symlink("versions/0.1.5", root / "current");
    data = desktop->folder() / "data";
    fs::create_directories(data);
    std::string failure;
    TestDesktop::wait_until([&] {
      auto made =
          orb::test::StatusNotifierWatcher::start("unix:path=" + (desktop->runtime_dir() / "bus").string(), true);
      if (!made) failure = made.error();
      if (made) watcher = std::move(*made);
      return watcher != nullptr;
    });
    if (!watcher) return fail("watcher: " + failure);
    return true;
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  struct Figures {
    double peak_mib = 0;
    double now_mib = 0;
  };

  // One minimised start from current/veltrino: its peak and present RSS once `ready`
  // holds and it has gone idle; then it is quit.
  tl::expected<Figures, std::string> run(bool updater, const std::function<bool(GuiProcess&)>& ready) {
    orb::test::EnvChanges env = orb::test::gui_service_env(data);
    if (updater) {
      env.insert(env.end(), {{"ORBAPPS_UPDATER", "on"},
                             {"VELTRINO_TEST_UPDATE_ENDPOINT", host->url("/latest.json")},
                             {"VELTRINO_TEST_UPDATE_PUBKEY", pubkey},
                             {"VELTRINO_TEST_UPDATE_CHECK_MS", "300"},
                             {"VELTRINO_TEST_CA_FILE", ca_file.string()}});
    }
    auto gui = GuiProcess::start(*desktop, root / "current" / "veltrino", {"--minimized"}, env, desktop->folder());
    if (!gui) return tl::unexpected("program: " + gui.error());
    if (!ready(*gui)) return tl::unexpected("the program never got ready: " + gui->child().stderr_text());
    const pid_t pid = gui->child().pid();
    orb::bench::wait_until_idle(pid);
    const Figures figures{orb::bench::status_mib(pid, "VmHWM:"), orb::bench::status_mib(pid, "VmRSS:")};
    (void)gui->eval("main", "window.__VELTRINO__.invoke('quit_app'); return true;");
    if (!gui->child().wait_exit(orb::test::kProgramExitTimeout)) return tl::unexpected(std::string("no quit"));
    return figures;
  }

  static ProgramRig& get(const Rig& rig, const DownloadRig& download) {
    static ProgramRig program;
    static const bool started = program.start(rig, download);
    (void)started;
    return program;
  }
};

void BM_ProgramHoldingTheRelease(benchmark::State& state) {
  auto* rig_download = download_rig(state);
  if (rig_download == nullptr) return;
  auto& download = *rig_download;
  const auto& rig = Rig::get();
  auto& program = ProgramRig::get(rig, download);
  if (!program.error.empty()) {
    state.SkipWithError(program.error.c_str());
    return;
  }
  std::optional<ProgramRig::Figures> idle;
  std::optional<ProgramRig::Figures> holding;
  double ready_seconds = 0;
  for (auto _ : state) {
    auto without = program.run(false, [](GuiProcess& gui) {
      return gui.wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;");
    });
    if (!without) {
      state.SkipWithError(without.error().c_str());
      return;
    }
    idle = *without;
    const auto start = Clock::now();
    auto with = program.run(true, [&](GuiProcess& gui) {
      const bool up = TestDesktop::wait_until(
          [&] { return gui.child().stderr_text().find("update ready") != std::string::npos; }, 300s);
      ready_seconds = seconds_since(start);
      return up;
    });
    if (!with) {
      state.SkipWithError(with.error().c_str());
      return;
    }
    holding = *with;
    state.SetIterationTime(ready_seconds);
  }
  const double mib = static_cast<double>(rig.archive.size()) / (1 << 20);
  state.counters["archive_mib"] = mib;
  state.counters["idle_peak_mib"] = idle->peak_mib;
  state.counters["holding_peak_mib"] = holding->peak_mib;
  state.counters["holding_rss_mib"] = holding->now_mib;
  state.counters["peak_added_over_archive"] = (holding->peak_mib - idle->peak_mib) / mib;
  state.counters["start_to_ready_s"] = ready_seconds;
}
BENCHMARK(BM_ProgramHoldingTheRelease)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
