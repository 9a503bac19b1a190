// What one frame of the terminal UI costs at 200×60 with a full state (50 devices, 20
// running transfers, 50 history rows, a pop-up open): a frame where nothing changed, a
// frame where one transfer's progress moved, and a whole repaint; the bytes each writes
// are counted as well. The draw tick is 250 ms, so the time per frame is to be read
// against that.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "draw.h"
#include "orb/term/terminal.h"

namespace {

using namespace orb;

// Builds a TuiApp by hand and draws it repeatedly with tui_draw into a Terminal whose output goes
// to a byte counter instead of a screen. The benchmarks differ in what precedes a timed draw:
// nothing, one transfer's numbers moving, or a request for a full repaint. The first two make one
// untimed draw and then zero the counter, since report() divides the total by the timed
// iterations.
constexpr std::uint16_t kWidth = 200;
constexpr std::uint16_t kHeight = 60;

// Padding to twelve digits gives the text its full UUID length: 7 ends in 000000000007. The parse
// result is dereferenced unchecked, so n must not be negative.
proto::Uuid uuid(int n) { return *proto::uuid_parse(fmt::format("6f1b2c3d-0000-4000-8000-{:012}", n)); }

tui::TuiApp full_app(tui::Tab tab, bool history) {
  tui::TuiApp app = tui::tui_app_new(tui::RequestHandle(), std::make_shared<client::SteadyTuiClock>());
  app.tab = tab;
  app.show_history = history;
  app.display_name = "bench machine";
  app.connectivity = "online";
  app.last_poll_ok_ms = 0;
  for (int i = 0; i < 50; ++i) {
    proto::IpcDevice d;
    d.id = uuid(i);
    d.display_name = fmt::format("Device number {} with a long name", i);
    d.addresses = {fmt::format("192.168.1.{}:4100", i), "fe80::1:4100"};
    d.platform = i % 2 == 0 ? "linux" : "android";
    app.devices.push_back(d);

    proto::TransferHistoryEntry h;
    h.id = fmt::format("h{}", i);
    h.direction = i % 2 == 0 ? "outgoing" : "incoming";
    h.peer_name = d.display_name;
    h.file_name = fmt::format("holiday-photo-{}.jpg", i);
    h.file_size = 1024u * 1024u * static_cast<unsigned>(i + 1);
    h.status = "completed";
    app.history.push_back(h);
  }
  for (int i = 0; i < 20; ++i) {
    proto::TransferProgress p;
    p.transfer_id = uuid(100 + i);
    p.state.kind = proto::TransferState::Kind::Transferring;
    p.total_bytes = 100u * 1024u * 1024u;
    // Steps of 4 MiB, from 0 to 76 of 100 MiB, so the rows differ and none is complete.
    p.bytes_transferred = p.bytes_confirmed = static_cast<std::uint64_t>(i) * 4u * 1024u * 1024u;
    p.speed_bps = 12u * 1024u * 1024u;
    app.transfers[p.transfer_id] = tui::ActiveTransfer{fmt::format("archive-{}.tar", i), p};
  }
  app.devices_view.selected = 3;
  app.transfers_view.selected = 0;
  app.modals.push_back(tui::modal::Confirm{"Clear history", "Clear the whole transfer history?",
                                           tui::ConfirmAction{tui::ConfirmAction::Kind::ClearHistory, {}}});
  return app;
}

struct Bytes {
  std::size_t total = 0;
};

term::Terminal terminal(Bytes& bytes) {
  // The sink holds bytes by reference, so the caller's Bytes must outlive the returned Terminal.
  return term::Terminal(kWidth, kHeight, [&bytes](std::string_view out) -> tl::expected<void, std::string> {
    bytes.total += out.size();
    return {};
  });
}

void report(benchmark::State& state, const Bytes& bytes) {
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes.total) / static_cast<double>(state.iterations()));
}

void BM_UnchangedFrame(benchmark::State& state) {
  auto app = full_app(static_cast<tui::Tab>(state.range(0)), false);
  Bytes bytes;
  auto term = terminal(bytes);
  (void)term.draw([&](term::Frame& f) { tui::tui_draw(f, app); });
  // Drops the bytes of the first draw, which had to fill an empty screen.
  bytes.total = 0;
  for (auto _ : state) {
    auto drawn = term.draw([&](term::Frame& f) { tui::tui_draw(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
  report(state, bytes);
}
BENCHMARK(BM_UnchangedFrame)->Arg(static_cast<int>(tui::Tab::Devices))->Arg(static_cast<int>(tui::Tab::Transfers));

void BM_OneProgressRowChanged(benchmark::State& state) {
  auto app = full_app(tui::Tab::Transfers, false);
  Bytes bytes;
  auto term = terminal(bytes);
  (void)term.draw([&](term::Frame& f) { tui::tui_draw(f, app); });
  bytes.total = 0;
  // A reference into the map, so this entry must stay in place while the loop runs.
  auto& moving = app.transfers.begin()->second.progress;
  for (auto _ : state) {
    // Moves 1 MiB per frame and wraps: after 99 MiB comes 100 % 100 = 0, so the count stays below
    // the total however many iterations run.
    moving.bytes_transferred = moving.bytes_confirmed = (moving.bytes_confirmed + 1024u * 1024u) % moving.total_bytes;
    auto drawn = term.draw([&](term::Frame& f) { tui::tui_draw(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
  report(state, bytes);
}
BENCHMARK(BM_OneProgressRowChanged);

void BM_FullRepaint(benchmark::State& state) {
  auto app = full_app(tui::Tab::Transfers, state.range(0) != 0);
  Bytes bytes;
  auto term = terminal(bytes);
  for (auto _ : state) {
    // Needed before every draw: the app does not change here, so later frames would otherwise be
    // unchanged ones.
    term.request_full_repaint();
    auto drawn = term.draw([&](term::Frame& f) { tui::tui_draw(f, app); });
    benchmark::DoNotOptimize(drawn);
  }
  report(state, bytes);
}
// The argument sets show_history, so the repaint is timed with it off and on.
BENCHMARK(BM_FullRepaint)->Arg(0)->Arg(1);

}  // namespace
