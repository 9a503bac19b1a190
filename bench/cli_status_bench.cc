// What a `veltrino-cli status` costs against what the service itself takes: the whole
// command (process start, connect, the language setting, get_snapshot, JSON output)
// beside a raw get_snapshot round trip over a kept connection, and beside starting a
// program that does nothing the same way (joining the service's namespace), against a
// real orb-daemon in a network namespace of its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "support/daemon_process.h"

namespace {

using namespace std::chrono_literals;

orb::test::DaemonProcess& shared_daemon() {
  static std::optional<orb::test::DaemonProcess> daemon = [] {
    orb::test::DaemonOptions options;
    options.program = orb::test::orb_daemon_path();
    auto started = orb::test::DaemonProcess::start(std::move(options));
    if (!started || !started->wait_for_socket(10s)) {
      std::fprintf(stderr, "cannot start orb-daemon\n");
      std::exit(1);
    }
    return std::optional(std::move(*started));
  }();
  return *daemon;
}

orb::test::SpawnOptions beside_the_daemon(std::filesystem::path program,
                                          std::vector<std::string> args) {
  auto& daemon = shared_daemon();
  return {std::move(program),
          std::move(args),
          {{"VELTRINO_DATA_DIR", daemon.data_dir().string()},
           {"XDG_RUNTIME_DIR", daemon.runtime_dir().string()},
           {"VELTRINO_NO_AUTOSPAWN", "1"}},
          std::nullopt,
          daemon.pid()};
}

void BM_RawSnapshotRoundTrip(benchmark::State& state) {
  auto client = shared_daemon().connect();
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = client->request(R"({"cmd":"get_snapshot"})");
    if (!reply) state.SkipWithError(reply.error().c_str());
  }
}
BENCHMARK(BM_RawSnapshotRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmptyProgramBesideTheService(benchmark::State& state) {
  const auto options = beside_the_daemon("/bin/true", {});
  for (auto _ : state) {
    auto run = orb::test::NetnsChild::run(options);
    if (!run) state.SkipWithError(run.error().c_str());
  }
}
BENCHMARK(BM_EmptyProgramBesideTheService)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CliStatus(benchmark::State& state) {
  const auto options = beside_the_daemon(VELTRINO_CLI_PATH, {"status"});
  for (auto _ : state) {
    auto run = orb::test::NetnsChild::run(options);
    if (!run || run->status != orb::test::ExitStatus::exited(0))
      state.SkipWithError("status failed");
  }
}
BENCHMARK(BM_CliStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
