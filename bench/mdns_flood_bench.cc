// A hostile device's mDNS flood against a real service on the test LAN (namespaces the
// benchmark builds itself; nothing leaves them), measured on the service: the CPU time
// it spends and its peak resident size per 1,000 hostile packets. Device 2 plants a
// thousand instances on one host and then sends 1,000 packets that only refresh that
// host's address; the service's CPU time is counted from the first packet until it
// has been idle for a second after the last.
//
// Before and after in one run: with VELTRINO_BASELINE_DAEMON naming another build's
// orb-daemon (a copy of main built outside git), each pass runs this build's service
// and then the baseline's, each on a LAN of its own, and the counters give both and
// their ratio (this build / the baseline, per pass, the median kept).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_figures.h"
#include "support/daemon_process.h"
#include "support/netns_child.h"
#include "support/test_lan.h"

namespace {

using namespace std::chrono_literals;
using namespace orb::bench;

constexpr int kPackets = 1000;

struct Figures {
  double cpu_ms = 0;
  double peak_rss_mib = 0;
  double rss_after_mib = 0;  // once the flood is over: what the service gave back
};

// One service of `daemon` flooded from device 2; none when something would not start.
std::optional<Figures> flood(const std::filesystem::path& daemon, std::string& error) {
  auto lan = orb::test::TestLan::create(2);
  if (!lan) {
    error = lan.error();
    return std::nullopt;
  }
  orb::test::DaemonOptions options;
  options.program = daemon;
  options.network_namespace = lan->netns_path(1);
  auto service = orb::test::DaemonProcess::start(std::move(options));
  if (!service || !service->wait_for_socket(20s)) {
    error = "the service did not start";
    return std::nullopt;
  }
  // Past its probes and announcements, so that only the flood is counted.
  std::this_thread::sleep_for(4s);
  const auto pid = service->pid();
  const double before = process_cpu_seconds(pid);
  auto attack =
      lan->run(2,
               {HOSTILE_PEER_PATH, "mdns-instances", "--source", lan->ipv4_address(2),
                "--instances", "1000", "--packets", std::to_string(kPackets), "--interval-ms", "1"},
               300s);
  if (!attack || attack->status != orb::test::ExitStatus::exited(0)) {
    error = attack ? attack->stderr_text : attack.error();
    return std::nullopt;
  }
  // The flood is over once the service has been idle for a second.
  wait_until_idle(pid);
  return Figures{(process_cpu_seconds(pid) - before) * 1000.0, status_mib(pid, "VmHWM:"),
                 status_mib(pid, "VmRSS:")};
}

void BM_MdnsFloodPer1000Packets(benchmark::State& state) {
  const char* baseline = std::getenv("VELTRINO_BASELINE_DAEMON");
  for (auto _ : state) {
    std::vector<double> cpu;
    std::vector<double> rss;
    std::vector<double> rss_after;
    std::vector<double> baseline_cpu;
    std::vector<double> baseline_rss;
    std::vector<double> baseline_rss_after;
    std::vector<double> cpu_ratio;
    std::vector<double> rss_ratio;
    for (int pass = 0; pass < state.range(0); ++pass) {
      std::string error;
      auto ours = flood(orb::test::orb_daemon_path(), error);
      if (!ours) {
        state.SkipWithError(error.c_str());
        return;
      }
      cpu.push_back(ours->cpu_ms);
      rss.push_back(ours->peak_rss_mib);
      rss_after.push_back(ours->rss_after_mib);
      if (baseline == nullptr) continue;
      auto theirs = flood(baseline, error);
      if (!theirs) {
        state.SkipWithError(error.c_str());
        return;
      }
      baseline_cpu.push_back(theirs->cpu_ms);
      baseline_rss.push_back(theirs->peak_rss_mib);
      baseline_rss_after.push_back(theirs->rss_after_mib);
      cpu_ratio.push_back(ours->cpu_ms / std::max(theirs->cpu_ms, 1.0));
      rss_ratio.push_back(ours->peak_rss_mib / std::max(theirs->peak_rss_mib, 1.0));
    }
    state.counters["service_cpu_ms"] = median(cpu);
    state.counters["peak_rss_mib"] = median(rss);
    state.counters["rss_after_mib"] = median(rss_after);
    if (baseline != nullptr) {
      state.counters["baseline_cpu_ms"] = median(baseline_cpu);
      state.counters["baseline_peak_rss_mib"] = median(baseline_rss);
      state.counters["baseline_rss_after_mib"] = median(baseline_rss_after);
      state.counters["cpu_ratio"] = median(cpu_ratio);
      state.counters["peak_rss_ratio"] = median(rss_ratio);
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_MdnsFloodPer1000Packets)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
