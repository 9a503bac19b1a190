// Request round-trip latency over the service's local socket with 1, 16 and 64
// clients at once, against a real orb-daemon in a network namespace of its own. Each
// client sends auth_status (the dispatcher's cheapest branch that takes a runtime lock)
// and waits for its reply; p50 and p99 are per-client percentiles averaged over the
// clients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "support/daemon_process.h"

namespace {

using namespace std::chrono_literals;

orb::test::DaemonProcess& shared_daemon() {
  static std::optional<orb::test::DaemonProcess> daemon = [] {
    orb::test::DaemonOptions options;
    options.program = orb::test::orb_daemon_path();
    auto started = orb::test::DaemonProcess::start(std::move(options));
    if (!started) {
      std::fprintf(stderr, "cannot start orb-daemon: %s\n", started.error().c_str());
      std::exit(1);
    }
    if (auto ready = started->wait_for_socket(10s); !ready) {
      std::fprintf(stderr, "orb-daemon did not listen: %s\n", ready.error().c_str());
      std::exit(1);
    }
    return std::optional(std::move(*started));
  }();
  return *daemon;
}

double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index),
                   samples.end());
  return samples[index];
}

void BM_RequestRoundTrip(benchmark::State& state) {
  static std::mutex connect_mutex;
  orb::test::IpcClient client;
  {
    std::lock_guard lock(connect_mutex);
    auto connected = shared_daemon().connect();
    if (!connected) {
      state.SkipWithError(connected.error().c_str());
      return;
    }
    client = std::move(*connected);
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto reply = client.request(R"({"cmd":"auth_status"})");
    const auto end = std::chrono::steady_clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  state.counters["p50_us"] =
      benchmark::Counter(percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RequestRoundTrip)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);

}  // namespace
