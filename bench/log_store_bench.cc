// What keeping the logs costs the code that logs. An INFO event through the console
// alone, against the same event through the console, the capture sink, the record
// buffer and a durable log store writing to a real file; and the caller's time per
// event of a WARN burst, each line forced to disk by the writer, against the same burst
// of INFO lines. Read the pairs as ratios: the writer thread does the disk work, so the
// caller should pay little more than the copy onto the queue.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "orb/log/console_sink.h"
#include "orb/log/diag_capture.h"
#include "orb/log/log.h"
#include "orb/log/log_filter.h"
#include "orb/rt/clock.h"
#include "orb/telemetry/durable_log.h"
#include "orb/telemetry/record_buffer.h"
#include "support/temp_dir.h"

namespace {

using namespace orb;

std::shared_ptr<log::ConsoleSink> console_to_null() {
  static std::FILE* null = std::fopen("/dev/null", "w");
  return std::make_shared<log::ConsoleSink>(
      log::log_filter_from_value(nullptr, log::kServiceLogDefault), false,
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), null); });
}

// The console, and with `keep` the capture sink, a buffer and a store of its own.
struct Logging {
  explicit Logging(bool keep) : console(log::add_sink(console_to_null())) {
    if (!keep) return;
    auto opened = telemetry::DurableLogStore::open("orb-daemon", dir / "logs");
    if (!opened) std::abort();
    store = std::move(*opened);
    buffer = std::make_unique<telemetry::DiagRecordBuffer>(
        log::now_unix_millis, std::make_shared<rt::SteadyClock>(),
        [this](const log::DiagRecord& record) { store->send(record); });
    capture = log::add_sink(std::make_shared<log::DiagCaptureLayer>(
        [this](log::DiagRecord record) { buffer->push(std::move(record)); }));
  }

  orb::test::TempDir dir{"logbench"};
  log::SinkRegistration console;
  std::unique_ptr<telemetry::DurableLogStore> store;
  std::unique_ptr<telemetry::DiagRecordBuffer> buffer;
  log::SinkRegistration capture;
};

void emit_line(log::Level level, std::int64_t i) {
  log::emit(level, "orb_daemon::ipc::server", "client request answered",
            {{"cmd", "get_snapshot"}, {"client", i}, {"elapsed_ms", 3}});
}

void run_events(benchmark::State& state, bool keep) {
  Logging logging(keep);
  std::int64_t i = 0;
  for (auto _ : state)
    emit_line(log::Level::Info, ++i);
  state.SetItemsProcessed(state.iterations());
  if (logging.store) {
    state.counters["dropped"] = static_cast<double>(logging.store->dropped());
  }
}

void BM_InfoThroughConsole(benchmark::State& state) { run_events(state, false); }
void BM_InfoThroughConsoleCaptureAndStore(benchmark::State& state) { run_events(state, true); }
BENCHMARK(BM_InfoThroughConsole);
BENCHMARK(BM_InfoThroughConsoleCaptureAndStore);

// Bursts of 1000 events with the writer left to catch up between them (a flush, not
// timed), so the queue never overflows and what is timed is the caller alone.
void run_burst(benchmark::State& state, log::Level level) {
  Logging logging(true);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < 1000; ++i)
      emit_line(level, i);
    state.PauseTiming();
    logging.store->flush();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["dropped"] = static_cast<double>(logging.store->dropped());
}

void BM_InfoBurst(benchmark::State& state) { run_burst(state, log::Level::Info); }
void BM_WarnBurstEachForced(benchmark::State& state) { run_burst(state, log::Level::Warn); }
BENCHMARK(BM_InfoBurst)->UseRealTime();
BENCHMARK(BM_WarnBurstEachForced)->UseRealTime();

}  // namespace
