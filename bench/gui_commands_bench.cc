// A page's get_snapshot through the whole desktop program (the page's invoke, the bridge,
// the dispatcher and the request road to the service) beside the command line's blocking
// client asking the same running orb-daemon, both 100 calls per round: the page's calls
// one after another and 100 at once. The program runs on a test desktop in a network
// namespace of its own and started the service beside it. Times are taken inside the
// page, so the test control's own round trip is not counted. Read the pairs as µs per
// call and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "orb/client/daemon_connection.h"
#include "orb/proto/paths.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"

namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;

constexpr int kCalls = 100;

struct Rig {
  std::unique_ptr<TestDesktop> desktop;
  std::optional<GuiProcess> gui;
  orb::proto::PathsEnvironment paths;
  std::string error;
};

Rig& rig() {
  static Rig shared = [] {
    Rig made;
    auto desktop = TestDesktop::start();
    if (!desktop) {
      made.error = desktop.error();
      return made;
    }
    made.desktop = std::move(*desktop);
    const auto programs = made.desktop->folder() / "bin";
    const auto data = made.desktop->folder() / "data";
    std::filesystem::create_directories(data);
    orb::test::place_program(VELTRINO_GUI_PATH, programs);
    orb::test::place_program(ORB_DAEMON_PATH, programs);
    made.paths.data_dir = data.string();
    made.paths.xdg_runtime_dir = made.desktop->runtime_dir().string();
    const orb::test::EnvChanges env = {
        {"VELTRINO_DATA_DIR", data.string()},
        {"VELTRINO_SERVER_URL", "http://127.0.0.1:9"},
        {"VELTRINO_CRASH_DSN", std::nullopt},
        {"ORBAPPS_UPDATER", "off"},
    };
    auto gui = GuiProcess::start(*made.desktop, programs / "veltrino", {}, env, made.desktop->folder());
    if (!gui) {
      made.error = gui.error();
      return made;
    }
    made.gui.emplace(std::move(*gui));
    const bool ready = made.gui->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;") &&
                       TestDesktop::wait_until([&] { return orb::client::cli_ipc_pipe_connect(made.paths).has_value(); });
    if (!ready) made.error = "the program or its service did not come up: " + made.gui->child().stderr_text();
    return made;
  }();
  return shared;
}

// Seconds per call, shown with its SI prefix ("150u" is 150 µs).
void per_call(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["per_call"] =
      benchmark::Counter(kCalls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs `body` in the page; it returns the milliseconds its calls took.
void page_rounds(benchmark::State& state, const std::string& body) {
  auto& shared = rig();
  if (!shared.error.empty()) {
    state.SkipWithError(shared.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto took = shared.gui->eval("main", body);
    if (!took || !took->is_number()) {
      state.SkipWithError(took ? ("the calls failed: " + took->dump()).c_str() : took.error().c_str());
      break;
    }
    state.SetIterationTime(took->get<double>() / 1000.0);
  }
  per_call(state);
}

void BM_PageGetSnapshotOneAfterAnother(benchmark::State& state) {
  page_rounds(state, "const t0 = performance.now();"
                     "for (let i = 0; i < " + std::to_string(kCalls) + "; ++i) {"
                     "  const s = await window.__VELTRINO__.invoke('get_snapshot');"
                     "  if (!s.device_id) return 'no snapshot'; }"
                     "return performance.now() - t0;");
}
BENCHMARK(BM_PageGetSnapshotOneAfterAnother)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PageGetSnapshotHundredAtOnce(benchmark::State& state) {
  page_rounds(state, "const t0 = performance.now();"
                     "const all = await Promise.all(Array.from({length: " + std::to_string(kCalls) + "}, "
                     "  () => window.__VELTRINO__.invoke('get_snapshot')));"
                     "if (!all.every((s) => s.device_id)) return 'no snapshot';"
                     "return performance.now() - t0;");
}
BENCHMARK(BM_PageGetSnapshotHundredAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ClientGetSnapshot(benchmark::State& state) {
  auto& shared = rig();
  if (!shared.error.empty()) {
    state.SkipWithError(shared.error.c_str());
    return;
  }
  auto connection = orb::client::cli_ipc_pipe_connect(shared.paths);
  if (!connection) {
    state.SkipWithError("cannot connect");
    return;
  }
  const orb::proto::IpcRequest request = orb::proto::ipc_request::GetSnapshot{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto reply = orb::client::cli_ipc_send_request(*connection, request);
      if (!reply) {
        state.SkipWithError("request failed");
        return;
      }
      benchmark::DoNotOptimize(*reply);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  per_call(state);
}
BENCHMARK(BM_ClientGetSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
