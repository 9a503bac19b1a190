// Request round-trip latency over the service's local socket with 1, 16 and 64
// clients at once, against a real orb-daemon in a network namespace of its own. Each
// client sends auth_status (the dispatcher's cheapest branch that takes a runtime lock)
// and waits for its reply; p50 and p99 are per-client percentiles averaged over the
// clients. RequestRoundTripWhileEventsFlow does the same while one more client keeps
// asking auth_logout, whose reconnect to the closed server publishes two
// connectivity_changed events each time, so every client has events to read between
// its replies. ShareRequestRoundTrip asks the share module, through the request
// "module", for the history of a device with 100 finished transfers (the longest share
// reply), seeded into the daemon's share.db before it starts.
//
// VELTRINO_BENCH_DAEMON names another orb-daemon to run (an older build, for a side by
// side comparison).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "busy_history.h"
#include "listening_daemon.h"
#include "support/daemon_process.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAuthStatus = R"({"cmd":"auth_status"})";
constexpr std::string_view kShareHistory =
    R"({"cmd":"module","module":"share","payload":{"cmd":"transfer_history"}})";

orb::test::DaemonProcess& shared_daemon() {
  static std::optional<orb::test::DaemonProcess> daemon = [] {
    orb::test::DaemonOptions options;
    options.folders.data = std::make_shared<orb::test::TempDir>("veltrino-data");
    orb::bench::seed_busy_history(options.folders.data->path());
    options.program = orb::test::orb_daemon_path();
    if (const char* other = std::getenv("VELTRINO_BENCH_DAEMON"); other != nullptr) {
      options.program = other;
    }
    return std::optional(orb::bench::start_listening_daemon(std::move(options)));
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

// A client that keeps the service publishing events until stopped.
class EventPump {
 public:
  EventPump() {
    auto connected = shared_daemon().connect();
    if (!connected) return;
    client_ = std::move(*connected);
    runner_ = std::thread([this] {
      while (!stop_.load()) {
        if (!client_.request(R"({"cmd":"auth_logout"})")) break;
        rounds_.fetch_add(1);
      }
    });
  }
  ~EventPump() {
    stop_.store(true);
    if (runner_.joinable()) runner_.join();
  }
  std::uint64_t rounds() const { return rounds_.load(); }

 private:
  orb::test::IpcClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> rounds_{0};
  std::thread runner_;
};

void round_trips(benchmark::State& state, std::string_view request, bool events_flow) {
  static std::mutex connect_mutex;
  static std::optional<EventPump> pump;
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
  if (state.thread_index() == 0 && events_flow) pump.emplace();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::size_t events = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto reply = client.request(request);
    const auto end = std::chrono::steady_clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    events += reply->skipped.size();
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  state.counters["p50_us"] =
      benchmark::Counter(percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
  state.counters["events_per_client"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0 && events_flow) {
    state.counters["logouts"] = static_cast<double>(pump->rounds());
    pump.reset();
  }
}

void BM_RequestRoundTrip(benchmark::State& state) {
  round_trips(state, kAuthStatus, false);
}
BENCHMARK(BM_RequestRoundTrip)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);

void BM_RequestRoundTripWhileEventsFlow(benchmark::State& state) {
  round_trips(state, kAuthStatus, true);
}
BENCHMARK(BM_RequestRoundTripWhileEventsFlow)->Threads(64)->UseRealTime()->MinTime(2.0);

void BM_ShareRequestRoundTrip(benchmark::State& state) {
  round_trips(state, kShareHistory, false);
}
BENCHMARK(BM_ShareRequestRoundTrip)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace
