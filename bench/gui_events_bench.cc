// Service events through the desktop program to a page listener: 10,000 "device_lost"
// events pushed by a rule-mode stand-in for the service on the program's event
// connection (read, decoded, mapped to "device-lost", taken to the main loop, evaluated
// in the page, heard by a listener), beside 10,000 bare emits of the same event by the
// shell itself (the test control's "emit": one evaluate_javascript in the page each, no
// service, no bridge). Read events/s and the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "orb/proto/paths.h"
#include "support/desktop_rig.h"
#include "support/gui_process.h"
#include "support/scripted_service.h"

namespace {

using orb::test::GuiProcess;
using orb::test::TestDesktop;

constexpr int kEvents = 10'000;
const std::string kDevice = "6f1b2c3d-0000-4000-8000-000000000001";

// Members are destroyed in reverse order, so the program goes before the service it is connected
// to, and the desktop goes last. A non-empty `error` means the other members may be missing, so it
// is checked before they are used.
struct Rig {
  std::unique_ptr<TestDesktop> desktop;
  std::unique_ptr<orb::test::ScriptedService> service;
  std::optional<GuiProcess> gui;
  std::size_t events_connection = 0;
  std::string error;
};

// Built on the first call and shared by both benchmarks, so they measure the same program, page
// and listener. A failed start is kept too and skips both.
Rig& rig() {
  static Rig shared = [] {
    Rig made;
    auto desktop = TestDesktop::start();
    if (!desktop) {
      made.error = desktop.error();
      return made;
    }
    made.desktop = std::move(*desktop);
    const auto data = made.desktop->folder() / "data";
    std::filesystem::create_directories(data);
    orb::proto::PathsEnvironment paths;
    paths.data_dir = data.string();
    paths.xdg_runtime_dir = made.desktop->runtime_dir().string();
    const auto socket = orb::proto::paths_socket_path(paths);
    std::filesystem::create_directories(socket.parent_path());
    auto service = orb::test::ScriptedService::start_rules(
        socket, {{R"("cmd":"get_setting")",
                  orb::test::response_line(R"({"type":"setting_value","key":"k","value":null})")},
                 {R"("cmd":")", orb::test::response_line(R"({"type":"ok"})")}});
    if (!service) {
      made.error = service.error();
      return made;
    }
    made.service = std::move(*service);
    const auto program = orb::test::place_program(VELTRINO_GUI_PATH, made.desktop->folder() / "alone");
    const orb::test::EnvChanges env = {
        {"VELTRINO_DATA_DIR", data.string()},
        {"VELTRINO_CRASH_DSN", std::nullopt},
        {"ORBAPPS_UPDATER", "off"},
    };
    auto gui = GuiProcess::start(*made.desktop, program, {"--minimized"}, env, made.desktop->folder());
    if (!gui) {
      made.error = gui.error();
      return made;
    }
    made.gui.emplace(std::move(*gui));
    // The page must be loaded before a listener can be added, and the bridge connected before its
    // connection can be looked for below. The second test depends on the exact wording of the
    // program's stderr line.
    const bool ready =
        made.gui->wait_for("main", "return document.readyState === 'complete' && !!window.__VELTRINO__;") &&
        TestDesktop::wait_until([&] {
          return made.gui->child().stderr_text().find("event bridge connected to daemon") != std::string::npos;
        });
    if (!ready) {
      made.error = "the program did not come up: " + made.gui->child().stderr_text();
      return made;
    }
    // The event connection is the open one that never asks anything.
    const auto by_connection = made.service->requests_by_connection();
    bool found = false;
    for (std::size_t i = 0; i < by_connection.size() && !found; ++i) {
      // The empty push sends no event; its result tells whether this silent connection can still
      // be written to.
      if (by_connection[i].empty() && made.service->push_to(i, "")) {
        made.events_connection = i;
        found = true;
      }
    }
    // Added once, since a second listener would count each event twice. Until the first `arm`,
    // `__want` is undefined and equals no count, so early events never call the missing `__done`.
    auto listening = made.gui->eval("main", R"(
      window.__heard = 0;
      await window.__VELTRINO__.listen('device-lost', () => {
        if (++window.__heard === window.__want) window.__done();
      });
      return true;)");
    if (!found || !listening) made.error = "no event connection or no listener";
    return made;
  }();
  return shared;
}

void per_event(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// The page's promise that settles when the listener has heard `kEvents` more events.
bool arm(Rig& shared) {
  // Call this before sending, as the reset would wipe out events already heard. The promise sets
  // `__done` at once, so it is ready when eval returns.
  return shared.gui
      ->eval("main", "window.__heard = 0; window.__want = " + std::to_string(kEvents) +
                         "; window.__all = new Promise((r) => { window.__done = r; }); return true;")
      .has_value();
}

void BM_StandInEventsToAPageListener(benchmark::State& state) {
  auto& shared = rig();
  if (!shared.error.empty()) {
    state.SkipWithError(shared.error.c_str());
    return;
  }
  std::string lines;
  for (int i = 0; i < 100; ++i)
    lines += orb::test::event_line(R"({"type":"device_lost","device_id":")" + kDevice + R"("})");
  for (auto _ : state) {
    if (!arm(shared)) {
      state.SkipWithError("the page did not answer");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Pushing on a second thread lets this one wait in the page while events are still going out.
    std::thread pusher([&] {
      for (int i = 0; i < kEvents / 100; ++i) shared.service->push_to(shared.events_connection, lines);
    });
    auto heard = shared.gui->eval("main", "await window.__all; return window.__heard;");
    // Joined before any exit from the round: destroying a running std::thread ends the process,
    // and the thread uses `lines` by reference.
    pusher.join();
    const auto t1 = std::chrono::steady_clock::now();
    if (!heard || *heard != kEvents) {
      // The count is read again so that the message shows how far a failed round got.
      const std::string so_far = shared.gui->eval("main", "return window.__heard;").value_or(nullptr).dump();
      state.SkipWithError(("heard " + (heard ? heard->dump() : heard.error()) + ", " + so_far + " so far").c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  per_event(state);
}
BENCHMARK(BM_StandInEventsToAPageListener)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ShellEmitsToAPageListener(benchmark::State& state) {
  auto& shared = rig();
  if (!shared.error.empty()) {
    state.SkipWithError(shared.error.c_str());
    return;
  }
  // One request asks for all 10,000 emits. The listener ignores the payload, so a bare id is
  // enough.
  const nlohmann::json emit = {
      {"op", "emit"}, {"label", "main"}, {"event", "device-lost"}, {"payload", kDevice}, {"count", kEvents}};
  for (auto _ : state) {
    if (!arm(shared)) {
      state.SkipWithError("the page did not answer");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto emitted = shared.gui->request(emit);
    // If the last event came before this call, the promise is already settled and the await
    // returns without waiting for another.
    auto heard = shared.gui->eval("main", "await window.__all; return window.__heard;");
    const auto t1 = std::chrono::steady_clock::now();
    if (!emitted || !heard || *heard != kEvents) {
      state.SkipWithError("the emits did not all arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  per_event(state);
}
// Five rounds make 50,000 events; the rate uses only the time set by hand, which leaves out `arm`.
BENCHMARK(BM_ShellEmitsToAPageListener)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
