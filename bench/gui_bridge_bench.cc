// The GUI program's side of a page request, in process. Serving the application module
// (look-up and Brotli decompression, what each page load asks of the asset scheme) is
// measured beside copying the same bytes from memory; 1,000 inline invokes through the
// permission check, the router and the dispatcher beside 1,000 answers of a handler that
// only replies. Read the pairs as ratios.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/windows/assets.h"
#include "orb/gui/windows/command_router.h"

namespace {

using namespace orb::gui;

const windows::EmbeddedAsset& app_module() {
  auto assets = windows::embedded_assets();
  return *std::max_element(assets.begin(), assets.end(), [](const auto& a, const auto& b) {
    return a.raw_length < b.raw_length;
  });
}

void BM_ServeAppModule(benchmark::State& state) {
  const std::string key(app_module().key);
  for (auto _ : state) {
    const windows::EmbeddedAsset* asset = windows::find_asset(windows::embedded_assets(), key);
    auto bytes = windows::decompress_asset(*asset);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * app_module().raw_length));
}
BENCHMARK(BM_ServeAppModule)->Unit(benchmark::kMicrosecond);

void BM_AppModuleFromMemory(benchmark::State& state) {
  const std::string raw = *windows::decompress_asset(app_module());
  for (auto _ : state) {
    std::string copy = raw;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_AppModuleFromMemory)->Unit(benchmark::kMicrosecond);

class CountingChannel final : public windows::ReplyChannel {
 public:
  explicit CountingChannel(int& answers) : answers_(answers) {}
  void send(std::string envelope) override {
    benchmark::DoNotOptimize(envelope.data());
    ++answers_;
  }
  void drop() override {}

 private:
  int& answers_;
};

windows::CommandCall make_call(const char* command, int& answers) {
  windows::CommandCall call;
  call.command = command;
  call.window_label = "main";
  call.reply = windows::Responder(std::make_unique<CountingChannel>(answers));
  return call;
}

void BM_ThousandInlineInvokes(benchmark::State& state) {
  app::PendingSend pending({});
  app::CommandDispatcher dispatcher(pending, [](std::function<void()> task) { task(); });
  windows::CommandRouter router;
  router.set_app_commands([&](windows::CommandCall& call) { return dispatcher.dispatch(call); });
  int answers = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) router.route(make_call(i % 2 ? "update_status" : "take_pending_send_files", answers));
  }
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_ThousandInlineInvokes)->Unit(benchmark::kMicrosecond);

void BM_ThousandReplyOnlyAnswers(benchmark::State& state) {
  int answers = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      windows::CommandCall call = make_call(i % 2 ? "update_status" : "take_pending_send_files", answers);
      call.reply.ok(i % 2 ? nlohmann::json(nullptr) : nlohmann::json::array());
    }
  }
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_ThousandReplyOnlyAnswers)->Unit(benchmark::kMicrosecond);

}  // namespace
