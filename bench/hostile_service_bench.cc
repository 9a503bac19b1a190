// What a hostile device's connections cost a real service on the test LAN (namespaces the
// benchmark builds itself; nothing leaves them), and what they take from an honest
// transfer beside them. The service runs on device 1, the honest transfer tool on device 2,
// the hostile device on device 3.
//
// - BM_HostileConnectionsPer100: device 3 opens 100 TCP connections that each prove a fresh
//   key and offer a file, then 100 QUIC connections the same way (each held 2 s). Counted
//   from the first connection until the service has been idle for a second after the
//   last: the service's CPU time (less what it spends at rest over as long, measured just
//   before) and its peak resident size, and the attacker's own CPU
//   time for the same connections; service_per_attacker is the one over the other, the
//   price of the attack on the service for each second the attacker spends. Before and
//   after in one run: with VELTRINO_BASELINE_DAEMON naming another build's orb-daemon (a
//   copy of main built outside git), each pass runs this build's service and then the
//   baseline's, each on a LAN of its own, and the counters give both and their ratio.
// - BM_HonestGiBUnderAttack: 1 GiB (VELTRINO_TRANSFER_BENCH_MIB mebibytes) from device 2,
//   offered to the service's user and accepted through its socket, timed by the sender
//   from its offer to the last confirmed byte; by turns with the LAN quiet and while
//   device 3 floods (fresh-key TCP and QUIC connections, spoofed QUIC Initials and the
//   mDNS instance flood, over and over). Counters: both throughputs and their ratio
//   (under attack / quiet, pair by pair, the median kept).
//
// Sources and save folders live in /dev/shm, so the disk does not set the pace. Needs
// root (it builds network namespaces).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_figures.h"
#include "support/daemon_process.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"
#include "support/transfer_tool/transfer_tool_lan.h"

namespace {

using namespace std::chrono_literals;
using namespace orb::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kService = 1;
constexpr std::size_t kHonest = 2;
constexpr std::size_t kHostile = 3;

// The CPU time of this process's children that have ended and been reaped.
double reaped_children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The service on device 1 of a LAN of three, with what a peer needs to reach it.
struct Target {
  orb::test::TestLan lan;
  std::shared_ptr<orb::test::TempDir> data;
  std::optional<orb::test::DaemonProcess> service;
  std::optional<orb::test::IpcClient> client;
  std::string key;
  std::string port;
};

std::unique_ptr<Target> start_target(const fs::path& daemon, const fs::path& save_dir,
                                     std::string& error) {
  auto lan = orb::test::TestLan::create(3);
  if (!lan) {
    error = lan.error();
    return nullptr;
  }
  auto target = std::make_unique<Target>(Target{std::move(*lan), nullptr, {}, {}, {}, {}});
  target->data = std::make_shared<orb::test::TempDir>("hostile-bench-data");
  target->key = orb::transfer_tool::testing::tool_public_key(target->data->path());
  orb::test::DaemonOptions options;
  options.program = daemon;
  options.network_namespace = target->lan.netns_path(kService);
  options.folders.data = target->data;
  options.env = {{"VELTRINO_LOG", "info"}};
  auto started = orb::test::DaemonProcess::start(std::move(options));
  if (!started) {
    error = started.error();
    return nullptr;
  }
  target->service.emplace(std::move(*started));
  auto connected = target->service->connect(20s);
  if (!connected) {
    error = connected.error();
    return nullptr;
  }
  target->client.emplace(std::move(*connected));
  if (!save_dir.empty()) {
    const auto set = target->client->request(
        nlohmann::json{{"cmd", "set_setting"}, {"key", "save_dir"}, {"value", save_dir.string()}}
            .dump());
    if (!set) {
      error = "cannot set the save folder: " + set.error();
      return nullptr;
    }
  }
  std::smatch found;
  const std::string output = target->service->stdout_text();
  static const std::regex line("listening for incoming transfers[^\\n]*0\\.0\\.0\\.0:([0-9]+)");
  if (target->key.empty() || !std::regex_search(output, found, line)) {
    error = "the service did not say where it listens";
    return nullptr;
  }
  target->port = found[1];
  return target;
}

std::vector<std::string> aimed(const Target& target, std::string command,
                               std::vector<std::string> options) {
  std::vector<std::string> args = {HOSTILE_PEER_PATH,
                                   std::move(command),
                                   "--to",
                                   target.lan.ipv4_address(kService),
                                   "--port",
                                   target.port,
                                   "--peer-key",
                                   target.key};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

struct ConnectionFigures {
  double service_cpu_ms = 0;
  double attacker_cpu_ms = 0;
  double peak_rss_mib = 0;
};

std::optional<ConnectionFigures> hostile_connections(const fs::path& daemon, std::string& error) {
  auto target = start_target(daemon, {}, error);
  if (!target) return std::nullopt;
  // Past its probes and announcements, so that only the connections are counted; what it
  // spends at rest (timers, announcements) over the next 3 s is taken off the figure.
  std::this_thread::sleep_for(4s);
  const auto pid = target->service->pid();
  const double rest_start = process_cpu_seconds(pid);
  const auto rest_started = Clock::now();
  std::this_thread::sleep_for(3s);
  const double at_rest_per_s =
      (process_cpu_seconds(pid) - rest_start) /
      std::chrono::duration<double>(Clock::now() - rest_started).count();
  const auto started = Clock::now();
  const double before = process_cpu_seconds(pid);
  const double attacker_before = reaped_children_cpu_seconds();
  for (const char* flood : {"connection-flood", "quic-flood"}) {
    auto ran =
        target->lan.run(kHostile, aimed(*target, flood, {"--count", "100", "--hold-ms", "2000"}),
                        120s);
    if (!ran || ran->status != orb::test::ExitStatus::exited(0)) {
      error = ran ? ran->stderr_text : ran.error();
      return std::nullopt;
    }
  }
  const double attacker = reaped_children_cpu_seconds() - attacker_before;
  wait_until_idle(pid);
  const double window = std::chrono::duration<double>(Clock::now() - started).count();
  const double spent = process_cpu_seconds(pid) - before - at_rest_per_s * window;
  return ConnectionFigures{std::max(spent, 0.0) * 1000.0, attacker * 1000.0,
                           status_mib(pid, "VmHWM:")};
}

void BM_HostileConnectionsPer100(benchmark::State& state) {
  const char* baseline = std::getenv("VELTRINO_BASELINE_DAEMON");
  for (auto _ : state) {
    std::vector<double> cpu, attacker, rss, per_attacker;
    std::vector<double> baseline_cpu, baseline_rss, baseline_per_attacker, cpu_ratio, rss_ratio;
    for (int pass = 0; pass < state.range(0); ++pass) {
      std::string error;
      auto ours = hostile_connections(orb::test::orb_daemon_path(), error);
      if (!ours) {
        state.SkipWithError(error.c_str());
        return;
      }
      // Two floods of 100 each: the figures are per 100 connections.
      cpu.push_back(ours->service_cpu_ms / 2);
      attacker.push_back(ours->attacker_cpu_ms / 2);
      rss.push_back(ours->peak_rss_mib);
      per_attacker.push_back(ours->service_cpu_ms / std::max(ours->attacker_cpu_ms, 1.0));
      if (baseline == nullptr) continue;
      auto theirs = hostile_connections(baseline, error);
      if (!theirs) {
        state.SkipWithError(error.c_str());
        return;
      }
      baseline_cpu.push_back(theirs->service_cpu_ms / 2);
      baseline_rss.push_back(theirs->peak_rss_mib);
      baseline_per_attacker.push_back(theirs->service_cpu_ms /
                                      std::max(theirs->attacker_cpu_ms, 1.0));
      cpu_ratio.push_back(ours->service_cpu_ms / std::max(theirs->service_cpu_ms, 1.0));
      rss_ratio.push_back(ours->peak_rss_mib / std::max(theirs->peak_rss_mib, 1.0));
    }
    state.counters["service_cpu_ms"] = median(cpu);
    state.counters["attacker_cpu_ms"] = median(attacker);
    state.counters["service_per_attacker"] = median(per_attacker);
    state.counters["peak_rss_mib"] = median(rss);
    if (baseline != nullptr) {
      state.counters["baseline_cpu_ms"] = median(baseline_cpu);
      state.counters["baseline_peak_rss_mib"] = median(baseline_rss);
      state.counters["baseline_service_per_attacker"] = median(baseline_per_attacker);
      state.counters["cpu_ratio"] = median(cpu_ratio);
      state.counters["peak_rss_ratio"] = median(rss_ratio);
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_HostileConnectionsPer100)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

std::uint64_t transfer_bytes() {
  const char* mib = std::getenv("VELTRINO_TRANSFER_BENCH_MIB");
  return (mib != nullptr ? std::stoull(mib) : 1024ull) << 20;
}

void write_source(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < bytes; written += block.size()) {
    for (auto& byte : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      byte = static_cast<char>(state);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(
                                block.size(), bytes - written)));
  }
}

// Device 3's attacks, one after another and over again, until `stop`.
void attack_until(const Target& target, const std::atomic<bool>& stop) {
  const std::string hostile = target.lan.ipv4_address(kHostile);
  const std::vector<std::vector<std::string>> rounds = {
      aimed(target, "connection-flood", {"--count", "200", "--hold-ms", "3000"}),
      aimed(target, "quic-flood", {"--count", "100", "--hold-ms", "3000"}),
      {HOSTILE_PEER_PATH, "quic-initials", "--to", target.lan.ipv4_address(kService), "--port",
       target.port, "--count", "2000"},
      {HOSTILE_PEER_PATH, "mdns-instances", "--source", hostile, "--instances", "1000", "--packets",
       "84"},
  };
  while (!stop.load()) {
    for (const auto& round : rounds) {
      if (stop.load()) return;
      (void)target.lan.run(kHostile, round, 120s);
    }
  }
}

// The honest transfer once: its sender's seconds from the offer to the last confirmed
// byte, or none.
std::optional<double> honest_transfer(Target& target, const fs::path& source,
                                      const fs::path& sender_data, std::string& error) {
  auto sender = orb::test::NetnsChild::spawn(
      {VELTRINO_TRANSFER_TOOL,
       {"send", "--data-dir", sender_data.string(), "--to", target.lan.ipv4_address(kService),
        "--port", target.port, "--peer-key", target.key, source.string()},
       {},
       {},
       {},
       target.lan.netns_path(kHonest)});
  if (!sender) {
    error = sender.error();
    return std::nullopt;
  }
  const auto until = Clock::now() + 120s;
  std::string accepted;
  while (Clock::now() < until && accepted.empty()) {
    auto line = target.client->read_line(1s);
    if (!line) continue;
    auto json = nlohmann::json::parse(*line, nullptr, false);
    if (!json.is_object() || json.value("kind", "") != "event") continue;
    const auto& data = json["data"];
    if (data.value("module", "") != "share") continue;
    const auto& payload = data["payload"];
    if (payload.value("type", "") != "incoming_transfer") continue;
    if (payload["offer"].value("file_name", "") != source.filename().string()) continue;
    accepted = payload.value("transfer_id", "");
    (void)target.client->request(
        nlohmann::json{{"cmd", "module"},
                       {"module", "share"},
                       {"payload", {{"cmd", "accept"}, {"transfer_id", accepted}, {"save_path", nullptr}}}}
            .dump());
  }
  auto ended = sender->wait_for_result(300s);
  if (!ended || ended->status != orb::test::ExitStatus::exited(0)) {
    error = ended ? ended->stderr_text : ended.error();
    return std::nullopt;
  }
  std::smatch found;
  if (!std::regex_search(ended->stdout_text, found, std::regex("seconds=([0-9.]+)"))) {
    error = "the sender did not say how long it took: " + ended->stdout_text;
    return std::nullopt;
  }
  return std::stod(found[1]);
}

void BM_HonestGiBUnderAttack(benchmark::State& state) {
  const std::uint64_t bytes = transfer_bytes();
  orb::test::TempDir shm_root("hostile-bench-shm");
  const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : shm_root.path();
  const fs::path folder = shm / ("veltrino-hostile-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "save");
  const fs::path source = folder / "honest.bin";
  write_source(source, bytes);
  orb::test::TempDir sender_data("hostile-bench-sender");
  std::string error;
  auto target = start_target(orb::test::orb_daemon_path(), folder / "save", error);
  if (!target) {
    state.SkipWithError(error.c_str());
    fs::remove_all(folder);
    return;
  }
  for (auto _ : state) {
    std::vector<double> quiet, attacked, ratio;
    for (int pass = 0; pass < state.range(0) && error.empty(); ++pass) {
      const auto calm = honest_transfer(*target, source, sender_data.path(), error);
      fs::remove_all(folder / "save");
      fs::create_directories(folder / "save");
      if (!calm) break;
      std::atomic<bool> stop{false};
      std::thread attacker([&] { attack_until(*target, stop); });
      std::this_thread::sleep_for(2s);  // the floods under way
      const auto under = honest_transfer(*target, source, sender_data.path(), error);
      stop.store(true);
      attacker.join();
      fs::remove_all(folder / "save");
      fs::create_directories(folder / "save");
      if (!under) break;
      const double mib = static_cast<double>(bytes) / (1 << 20);
      quiet.push_back(mib / *calm);
      attacked.push_back(mib / *under);
      ratio.push_back(*calm / *under);
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["quiet_mib_per_s"] = median(quiet);
    state.counters["attacked_mib_per_s"] = median(attacked);
    state.counters["attacked_over_quiet"] = median(ratio);
    state.SetIterationTime(1);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_HonestGiBUnderAttack)->Arg(3)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
